// The sync view of an open vault that was never set up for sync: its
// status line, the manual sync, the head and what is not yet on the
// server, and the reset behind its question.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#tab-sync-status');
out.line = await wait(() => $('#sync-status-line').textContent, 'the status line');
out.head = await wait(() => $('#sync-head-fingerprint').textContent, 'the head');
out.unsynced = $('#sync-unsynced').textContent;
click('#sync-now');
out.afterSync = await wait(() => $('#sync-status-line').textContent, 'the manual sync answered');
await shot('sync-view');
click('#sync-reset-local');
click(await wait(() => $('dialog [data-role=confirm]'), 'the reset question'));
out.reset = await wait(() => status().startsWith('Sync state forgotten') && status(), 'the reset');
out.conflicts = $$('#sync-conflicts li').length;
out.quarantine = $$('#sync-quarantine li').length;
return out;
