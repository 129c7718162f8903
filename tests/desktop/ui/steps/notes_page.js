// A vault made beforehand is unlocked on the page, its note opened, edited
// and saved, a second note created; a save over a change made elsewhere
// shows both versions and keeps each until the person chooses.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
await shot('picker');
click('#unlock');
out.passwordField = (await wait(() => $('#workspace') && 'cleared', 'the workspace')) && ($('#password')?.value ?? '');
const item = await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed');
out.title = item.textContent;
click(item);
out.opened = await wait(() => $('#note-title').textContent === 'Mooring plan' && editorText(), 'the note opened');
await typeInEditor('\nedited on the page');
await shot('edited');
click('#save');
out.saved = await wait(async () => { const t = await ipc('plugin:notes|note_read', { noteId: NOTE }); return t.endsWith('on the page') && t; }, 'the save');
click('#new-note');
await answerPrompt('Harbour log');
await wait(() => noteItem('Harbour log'), 'the new note listed');
// The new note is shown in the editor only after it is listed and indexed.
await wait(() => $('#note-title').textContent === 'Harbour log' && status() === 'Note created', 'the new note opened');
await typeInEditor('written on the page');
click('#save');
await wait(() => status() === 'Saved', 'the second save');
out.titles = $$('#note-list li').map((li) => li.textContent).sort();
// Changed elsewhere after the page saved it: the next save asks.
const other = noteItem('Harbour log').dataset.id;
const elsewhere = (await ipc('plugin:notes|note_read', { noteId: other })) + '\nchanged elsewhere';
await ipc('plugin:notes|note_update', { noteId: other, plaintext: elsewhere });
await typeInEditor('\nstale page edit');
click('#save');
await wait(() => $('#conflict-theirs'), 'the conflict dialog');
out.mine = $('#conflict-mine').textContent;
out.theirs = $('#conflict-theirs').textContent;
await shot('conflict');
click('#keep-both');
await wait(() => status().startsWith('Your version is kept'), 'both kept');
out.kept = await ipc('plugin:notes|note_read', { noteId: other });
out.copy = await ipc('plugin:notes|note_read', { noteId: $$('#note-list li').find((li) => li.textContent === 'Harbour log' && li.dataset.id !== other).dataset.id });
out.shown = editorText();
await shot('kept-both');
return out;
