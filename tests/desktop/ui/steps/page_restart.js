// A page whose process is killed, twice: on the locked screen, then with
// the note open and saved. `restarts` counts the page's loads after an
// ending; each run of the page leaves a picture whose name is the test's
// cue to kill it, then waits for the end.
const typeKeys = (text) => keys('type', '--delay', '40', text);
const stored = (id) => ipc('plugin:notes|note_read', { noteId: id });
const RESTARTED = 'The page stopped and was restarted.';
const openNote = async () => {
  await clickUntil(() => $(`#note-list li[data-id="${NOTE}"]`), () => editorText().startsWith('# Harbour'), 'the note open');
  $('#editor .cm-content').focus();
  await pressKey('ctrl+End');
};
const typeAndSave = async (line) => {
  await pressKey('Return');
  await typeKeys(line);
  await wait(() => editorText().endsWith(line), 'the line typed');
  await pressKey('ctrl+s');
  await wait(() => $('#dirty').textContent === '', 'saved');
  await wait(async () => (await stored(NOTE)).endsWith(line), 'the line stored');
};

if (restarts === 0) {
  await wait(() => $$('#vault-list li').length === 1, 'the vault listed');
  await shot('locked-kill');
  await new Promise(() => {});
}

if (restarts === 1) {
  // Back on the locked screen, saying what happened; then used as ever.
  await wait(() => $$('#vault-list li').length === 1, 'the vault listed again');
  if (status() !== RESTARTED) throw new Error(`the locked screen's status line says "${status()}"`);
  await shot('locked-back');
  $('#password').focus();
  await typeKeys(PASSWORD);
  await pressKey('Return');
  await wait(() => $('#workspace'), 'unlocked');
  await openNote();
  await typeAndSave('Typed after the first restart.');
  await shot('saved-kill');
  await new Promise(() => {});
}

// The vault is still open in the core: the page comes back unlocked.
const out = { restarts, status: status() };
await wait(() => $('#workspace') || $('#vaults-screen'), 'a screen');
out.unlocked = !!$('#workspace');
await shot('unlocked-back');
await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed');
await openNote();
out.opened = editorText();
await typeAndSave('Typed after the second restart.');
out.text = editorText();
return out;
