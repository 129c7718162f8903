// A vault re-keyed on another device: the window's cycle meets it, the page
// says so in a sentence and offers the unlock form, and the password opens
// the vault again.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
const sentence = () => status().includes('re-keyed') && status();
await wait(() => $('#note-list') || sentence(), 'the vault opened');
if (!sentence()) {
  // The loop's own cycle may come first; otherwise the sync view starts one.
  try {
    click('#tab-sync-status');
    click(await wait(() => sentence() || $('#sync-now'), 'the sync view', 5000));
  } catch (e) { /* the sentence came meanwhile */ }
}
out.sentence = await wait(sentence, 'the re-key sentence', 60000);
await frames();
await shot('rekeyed');
const visible = (q) => { const n = $(q); return !!n && n.offsetParent !== null; };
out.unlockShown = visible('#password') && visible('#unlock');
// The form takes the focus once it is drawn, which a loaded machine may take a moment over.
out.passwordFocused = await settled(() => document.activeElement?.id === 'password', (v) => v, 10000);
out.notesShown = visible('#note-list');
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => noteItem('Plans'), 'the vault open again'));
out.reopened = await wait(() => $('#note-title').textContent === 'Plans' && $('#note-title').textContent, 'the note open');
await shot('reopened');
return out;
