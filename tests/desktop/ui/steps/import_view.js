// The import view through its buttons: a backup of another vault opened as
// the source (a wrong password first), a note of it imported with its
// attachment, its dictionary merged, the source closed; then a folder of
// plain files browsed, a subfolder opened and files imported from both.
// The file dialogs are answered here.
takeDialogs();
const out = {};
const importStatus = () => $('#import-status')?.textContent ?? '';
const until = (pred, what) => wait(() => { const s = importStatus(); return pred(s) ? s : null; }, what);
const entry = (name) => $$('#import-files li').find((li) => li.firstChild?.textContent === name || li.firstChild?.textContent === `${name}/`);
const entryButton = (name, label) => [...(entry(name)?.querySelectorAll('button') ?? [])].find((b) => b.textContent === label);
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed');
click('#open-settings');
click(await wait(() => $('#tab-import'), 'the import tab'));
await wait(() => $('#import-open-backup'), 'the import view');

type('#import-secret', 'not the password');
answerDialog(BACKUP);
click('#import-open-backup');
out.refused = await until((s) => s.startsWith('The source did not open'), 'the wrong password refused');
out.secretCleared = $('#import-secret').value === '';
type('#import-secret', SOURCE_PASSWORD);
answerDialog(BACKUP);
click('#import-open-backup');
await until((s) => /notes in the source\.$/.test(s), 'the backup opened');
out.listed = $$('#import-notes input[data-note]').map((b) => b.dataset.note);
await shot('backup-source');
$(`#import-notes input[data-note="${SOURCE_NOTE}"]`).checked = true;
click('#import-notes-run');
out.imported = await until((s) => /^Imported \d+ notes\.$/.test(s), 'the note imported');
click('#import-merge-dictionary');
out.merged = await until((s) => s.startsWith('Added'), 'the dictionary merged');
click('#import-merge-dictionary');
out.mergedAgain = await until((s) => s.startsWith('Added') && s !== out.merged, 'the dictionary merged again');
click('#import-close');
out.closed = await until((s) => s === 'Source closed.', 'the source closed');
out.listAfterClose = $$('#import-notes li').length;
await shot('backup-closed');

answerDialog(FILES);
click('#import-files-pick');
await wait(() => entry('top.md'), 'the folder listed');
out.entries = $$('#import-files li').map((li) => li.firstChild.textContent);
out.buttons = Object.fromEntries($$('#import-files li').map((li) => [li.firstChild.textContent, [...li.querySelectorAll('button')].map((b) => b.textContent)]));
await shot('plain-files');
click(entryButton('top.md', 'Import'));
out.top = await until((s) => s === 'Imported top.md.', 'the top file imported');
click(entryButton('sub', 'Open'));
await wait(() => entry('deep.txt'), 'the subfolder listed');
out.subEntries = $$('#import-files li').map((li) => li.firstChild.textContent);
click(entryButton('deep.txt', 'Import'));
out.deep = await until((s) => s === 'Imported deep.txt.', 'the deep file imported');
await shot('plain-imported');

out.dialogs = dialogsAsked;
const notes = await ipc('plugin:notes|note_list', {});
out.texts = {};
for (const id of notes) out.texts[id] = await ipc('plugin:notes|note_read', { noteId: id });
out.spelled = await ipc('plugin:spell|spell_check', { words: ['Quillwort', 'Bollardish', 'Unheardofword'], langs: [] });
return out;
