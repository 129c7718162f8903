// A version of the note kept while the snapshots folder cannot take one:
// the note stays saved, and the top bar shows the notice with its dismiss
// button, which closes it; raised again, it goes away by itself.
const out = {};
const noticeShown = () => !$('#event-notice').hidden && !$('#event-notice-dismiss').hidden;
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => noteItem('Harbour log'), 'the note listed'));
await wait(() => $('#note-title').textContent === 'Harbour log', 'the note open');
click(await wait(() => $('#tab-export'), 'the export tab'));
click(await wait(() => $('#export-note-snapshot'), 'the keep-a-version button'));
await wait(noticeShown, 'the snapshot notice');
out.text = $('#event-notice').textContent;
out.dismissLabel = $('#event-notice-dismiss').getAttribute('aria-label');
await shot('snapshot-notice');
click('#event-notice-dismiss');
out.hiddenByDismiss = !noticeShown();
click('#export-note-snapshot');
await wait(noticeShown, 'the notice again');
// Nothing more happens: the notice leaves by itself.
out.hiddenByItself = await wait(() => !noticeShown(), 'the notice gone by itself', 20000).catch(() => false);
await shot('notice-gone');
return out;
