// Folders as a person keeps them: one made empty and kept, a note moved by
// picking an existing folder, another dragged onto a folder, a folder
// folded and opened with the arrow keys, and one renamed with what it holds.
// RUN 2 is the start after.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => noteItem('Tides') && noteItem('Berths'), 'the notes listed');
const folders = () => $$('#folder-tree li[data-folder]').map((li) => li.dataset.folder);
const stored = async (title) => /folder: (.*)/.exec(await ipc('plugin:notes|note_read', { noteId: NOTES[title] }))?.[1] ?? '';
if (RUN === 2) {
  await wait(() => folders().includes('Empty shed'), 'the kept folder');
  out.folders = folders();
  return out;
}
click('#new-folder');
await answerPrompt('Empty shed');
await wait(() => folders().includes('Empty shed'), 'the new folder in the tree');
// Moved by picking from the folders there are.
click('#folder-tree li[data-folder=""]');
click(noteItem('Tides'));
await wait(() => $('#note-title').textContent === 'Tides', 'Tides open');
click('#move-note');
out.choices = (await wait(() => $$('dialog [data-choice]').length && $$('dialog [data-choice]'), 'the folders offered')).map((li) => li.dataset.choice);
click($('dialog [data-choice="Empty shed"]'));
out.tides = await wait(async () => (await stored('Tides')) === 'Empty shed' && 'Empty shed', 'Tides moved');
// Dragged onto a folder.
click('#folder-tree li[data-folder=""]');
const dt = new DataTransfer();
const from = await wait(() => noteItem('Berths'), 'Berths listed');
from.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: dt }));
const target = $('#folder-tree li[data-folder="Bay"]');
target.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
out.berths = await wait(async () => (await stored('Berths')) === 'Bay' && 'Bay', 'Berths dragged into Bay');
// Folded and opened with the arrow keys.
$('#folder-tree li[data-folder="Bay"]').focus();
press('#folder-tree li[data-folder="Bay"]', 'ArrowLeft');
out.folded = await wait(() => !folders().includes('Bay/Birds') && $('#folder-tree li[data-folder="Bay"]').getAttribute('aria-expanded'), 'Bay folded');
press('#folder-tree li[data-folder="Bay"]', 'ArrowRight');
out.opened = await wait(() => folders().includes('Bay/Birds') && $('#folder-tree li[data-folder="Bay"]').getAttribute('aria-expanded'), 'Bay opened');
// Renamed, with its notes and its sub-folder.
click('#folder-tree li[data-folder="Bay"]');
click('#rename-folder');
await answerPrompt('Harbour');
await wait(() => folders().includes('Harbour/Birds') && !folders().includes('Bay'), 'the folder renamed');
out.renamed = { berths: await stored('Berths'), gulls: await stored('Gulls') };
out.folders = folders();
await shot('folders');
return out;
