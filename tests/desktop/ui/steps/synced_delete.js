// A synced note put in the trash and deleted for good from it, then a sync
// from the sync view: the deletion is what the cycle pushes.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => noteItem(TITLE), 'the synced note listed');
await clickUntil(() => noteItem(TITLE), () => $('#note-title').textContent === TITLE, 'the note open');
click('#delete-note');
await wait(() => !noteItem(TITLE), 'the note in the trash');
click('#trash-folder');
await wait(() => noteItem(TITLE), 'the note listed in the trash');
await clickUntil(() => noteItem(TITLE), () => $('#delete-note').textContent === 'Delete for good', 'delete for good offered');
click('#delete-note');
await dialogButton('confirm');
await wait(() => !noteItem(TITLE), 'the note gone');
const topLevel = '#folder-tree li[data-folder=""]';
await clickUntil(topLevel, () => $(topLevel)?.classList.contains('selected'), 'the top level shown');
await shot('deleted');
click('#tab-sync-status');
await wait(() => $('#sync-now'), 'the sync view');
$('#sync-status-line').textContent = '';
click('#sync-now');
await wait(() => $('#sync-status-line').textContent, 'the sync answered');
// The loop's own cycles also redraw the line: the answer once it is in.
out.afterSync = await settled(() => $('#sync-status-line').textContent, (t) => t === 'Sync: idle');
await shot('synced');
// The list as it settles once the answer is in.
const listed = () => $$('#note-list li').map((li) => li.textContent).sort();
out.left = await settled(listed, (l) => l.length === 1 && l[0] === 'Kept');
return out;
