// After the stop: the vault unlocked again; the note the workspace kept open
// comes back by itself, with what was typed before the stop.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
try {
  await wait(() => editorText().startsWith('# Harbour'), 'the note reopened', 15000);
  out.reopened = true;
} catch {
  out.reopened = false;
  click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
  await wait(() => editorText().startsWith('# Harbour'), 'the note opened');
}
out.text = editorText();
await shot('reopened');
return out;
