// External access on the settings page: the door switched on, a pending
// write request approved, a grant narrowed with its preview, one revoked and
// a new connection granted.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'the workspace');
click('#open-settings');
click(await wait(() => $('#tab-external-access'), 'the external access tab'));
out.doorBefore = await wait(() => $('#mcp-door-state').textContent, 'the door state');
click('#mcp-door-toggle');
out.doorAfter = await wait(() => /is on/.test($('#mcp-door-state').textContent) && $('#mcp-door-state').textContent, 'the door on');
out.lastUse = $('#mcp-last-use').textContent;
const request = await wait(() => $('#mcp-requests li[data-connection="claude"][data-kind="write"]'), 'the pending request');
out.request = request.textContent;
await shot('external-access');
click(request.querySelector('[data-action=approve-request]'));
await wait(() => status().startsWith('claude may now write in Inbox/Later'), 'the request approved');
// The list is drawn anew with the approved folder among the write folders.
const item = await wait(() => {
  const li = $('#mcp-access-connections li[data-connection="claude"]');
  return li && /inbox\/later\//.test(li.querySelector('[data-grant=write]').value) && li;
}, 'the connection listed with the approved folder');
out.scope = await wait(() => item.querySelector('[data-role=scope]')?.textContent, 'the scope line');
type(item.querySelector('[data-grant=excluded]'), 'Private, Journal');
item.querySelector('[data-grant=excluded]').dispatchEvent(new Event('input', { bubbles: true }));
out.preview = await wait(() => /Leaves/.test(item.querySelector('[data-grant=preview]').textContent) && item.querySelector('[data-grant=preview]').textContent, 'the preview');
item.querySelector('input[data-verb="note_move"]').click();
click(item.querySelector('[data-action=save-grant]'));
await wait(() => status().startsWith('Access of claude saved'), 'the access saved');
click(await wait(() => $('#mcp-access-connections li[data-connection="old helper"] [data-action=revoke-grant]'), 'the old helper'));
await wait(() => status().startsWith('Access of old helper revoked'), 'the revocation');
type('#mcp-new-name', 'new helper');
click('#mcp-new-grant');
await wait(() => $('#mcp-access-connections li[data-connection="new helper"]'), 'the new connection');
await shot('external-access-saved');
const prefs = await ipc('plugin:prefs|prefs_read', {});
out.cliEnabled = prefs.cli_enabled;
out.grants = prefs.mcp_connections;
out.requests = prefs.mcp_write_requests;
click('#close-settings');
return out;
