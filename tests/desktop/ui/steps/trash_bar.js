// The open note moved to the trash, then opened from the trash and restored:
// the note bar and the list say what is so after each.
const out = {};
const stored = () => ipc('plugin:notes|note_read', { noteId: NOTE });
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => noteItem('Harbour log'), 'the note listed'));
await wait(() => $('#note-title').textContent === 'Harbour log', 'the note open');
click('#delete-note');
await wait(async () => (await stored()).includes('trashed:'), 'the note trashed');
await wait(() => !noteItem('Harbour log'), 'the note left the list');
// The bar settles: nothing it shows is about an edit waiting.
out.barAfterTrash = await wait(() => $('#dirty').textContent === '' && $('#note-title').textContent, 'the bar settled', 5000)
  .catch(() => `${$('#note-title').textContent} ${$('#dirty').textContent}`);
await shotThemes('trashed');
click('#trash-folder');
click(await wait(() => noteItem('Harbour log'), 'the note in the trash'));
await wait(() => !$('#restore-note').hidden, 'restore offered');
click('#restore-note');
await wait(async () => !(await stored()).includes('trashed:'), 'the note restored');
out.listedAfterRestore = await wait(() => !!noteItem('Harbour log') && !$('#trash-folder').classList.contains('selected'), 'the restored note listed').catch(() => false);
out.countAfterRestore = $('#note-count').textContent;
out.trashSelected = $('#trash-folder').classList.contains('selected');
out.barAfterRestore = `${$('#note-title').textContent}|${$('#dirty').textContent}`;
await shotThemes('restored');
return out;
