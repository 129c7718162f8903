// Organising notes on the page: a wikilink completed while typing, a note
// moved into a folder and renamed, the daily note, a task ticked in the
// rendered view, a heading reached from the outline, and a note deleted
// (its row leaves the list when the host reports the deletion, and the
// next sync is told to push the deletion).
const out = {};
const PASSWORD = 'harbour lights at dusk';
await vaultReadyAndUnlocked(PASSWORD);
const newNote = async (title, body) => {
  click('#new-note');
  await answerPrompt(title);
  await wait(() => $('#note-title').textContent === title, `${title} open`);
  await typeInEditor(body);
  click('#save');
  await wait(() => status() === 'Saved', `${title} saved`);
};
await newNote('Harbour log', 'calm, see [[Mooring plan#Tides]]\n');
await newNote('Mooring plan', '# Berths\n- [ ] call the pilot\n\n## Tides\nsee ');
await typeInEditor('[[Har');
const option = await wait(() => $('.cm-tooltip-autocomplete li'), 'the completion');
out.completion = $$('.cm-tooltip-autocomplete li').map((l) => l.textContent);
await shot('completion');
option.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
await frames();
out.completed = editorText().split('\n').at(-1);
// Move and rename, one right after the other: the saves queue, neither refuses the other.
click('#move-note');
await answerPrompt('Work/2026');
click('#rename-note');
await answerPrompt('Mooring plan B');
// The note linking to the old title: its link follows the rename.
await dialogButton('confirm');
await wait(() => $('#note-title').textContent === 'Mooring plan B' && $$('#folder-tree li[data-folder]').length === 3, 'moved and renamed');
await wait(() => status().startsWith('Updated links'), 'the links updated');
const harbourId = $$('#note-list li').find((li) => li.textContent === 'Harbour log').dataset.id;
out.relinked = (await ipc('plugin:notes|note_read', { noteId: harbourId })).split('\n').at(-2);
out.tree = $$('#folder-tree li[data-folder]').map((l) => l.textContent);
// The task ticked in the rendered view is saved into the note (once the
// rendered view has caught up with the rename).
await sleep(500);
click(await wait(() => $('#preview input.task-box'), 'the task box'));
const planId = $('#note-list li.selected').dataset.id;
out.taskSaved = await wait(async () => (await ipc('plugin:notes|note_read', { noteId: planId })).includes('- [x] call the pilot'), 'the task saved');
// The outline scrolls to a heading without reading the note again.
click('#tab-outline');
const tides = await wait(() => $$('#outline li').find((li) => li.textContent === 'Tides'), 'the outline');
click(tides);
out.outline = $$('#outline li').map((li) => li.textContent);
await shot('organised');
// The daily note of today, then its cell in the calendar.
click('#daily-note');
out.daily = await wait(() => /^\d{4}-\d\d-\d\d$/.test($('#note-title').textContent) && $('#note-title').textContent, 'the daily note');
click('#tab-calendar');
// At the note's month (midnight may have passed since it was made).
await calendarToMonth(out.daily.slice(0, 7));
out.calendarMarked = !!(await wait(() => $(`#calendar-grid [data-date="${out.daily}"].has-note`), 'the calendar cell'));
// A note goes to the trash first, and leaves the list; from the trash it
// is deleted for good after a question whose Cancel has the focus.
click(noteItem('Harbour log'));
await wait(() => $('#note-title').textContent === 'Harbour log', 'the note to delete');
out.deletedId = noteItem('Harbour log').dataset.id;
click('#delete-note');
await wait(() => !noteItem('Harbour log'), 'the note in the trash');
click('#trash-folder');
click(await wait(() => noteItem('Harbour log'), 'the note listed in the trash'));
await wait(() => $('#delete-note').textContent === 'Delete for good', 'delete for good offered');
click('#delete-note');
await wait(() => $('dialog [data-role=confirm]'), 'the question');
out.cancelFocused = document.activeElement?.dataset.role === 'cancel';
await dialogButton('confirm');
await wait(() => !noteItem('Harbour log') && $('#note-title').textContent === 'No note open', 'the note gone');
click('#folder-tree li[data-folder=""]');
out.left = $$('#note-list li').map((li) => li.textContent).sort();
await shot('deleted');
// The shortcuts: search, new note, lock.
const key = (k) => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: k, ctrlKey: true, bubbles: true, cancelable: true }));
key('k');
out.searchFocused = await wait(() => document.activeElement?.id === 'search-input', 'Ctrl+K');
key('n');
out.newNotePrompt = !!(await wait(() => $('dialog [data-role=prompt]'), 'Ctrl+N'));
press('dialog [data-role=prompt]', 'Escape');
$('dialog').dispatchEvent(new Event('cancel', { cancelable: true }));
await wait(() => !$('dialog'), 'the prompt closed');
key('l');
out.lockedByKey = !!(await wait(() => $('#vaults-screen') && !$('#workspace'), 'Ctrl+L'));
type('#password', PASSWORD);
click('#unlock');
out.unlockedAgain = (await wait(() => $('#workspace') && $$('#note-list li').length === 2 && $$('#note-list li'), 'unlocked again')).length;
return out;
