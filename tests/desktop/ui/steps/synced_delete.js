// A synced note put in the trash and deleted for good from it, then a sync
// from the sync view: the deletion is what the cycle pushes.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => noteItem(TITLE), 'the synced note listed'));
await wait(() => $('#note-title').textContent === TITLE, 'the note open');
click('#delete-note');
await wait(() => !noteItem(TITLE), 'the note in the trash');
click('#trash-folder');
click(await wait(() => noteItem(TITLE), 'the note listed in the trash'));
await wait(() => $('#delete-note').textContent === 'Delete for good', 'delete for good offered');
click('#delete-note');
await dialogButton('confirm');
await wait(() => !noteItem(TITLE), 'the note gone');
click('#folder-tree li[data-folder=""]');
await shot('deleted');
click('#tab-sync-status');
await wait(() => $('#sync-now'), 'the sync view');
$('#sync-status-line').textContent = '';
click('#sync-now');
out.afterSync = await wait(() => $('#sync-status-line').textContent, 'the sync answered');
await shot('synced');
out.left = $$('#note-list li').map((li) => li.textContent).sort();
return out;
