// The member credential pages for a personal vault: on the locked screen no
// member unlock row shows; once open, the settings page says the vault holds
// no member credential and refuses a PIN for it; the PIN leaves its field.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
await new Promise((r) => setTimeout(r, 300));
out.pinRowHidden = $('#member-pin-row').hidden && $('#member-password-row').hidden;
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-sync-member-unlock'), 'the member credential settings tab'));
await wait(() => $('#member-status-check'), 'the member credential page');
click('#member-status-check');
out.status = await wait(() => $('#member-unlock-status').textContent, 'the status answered');
type('#member-pin', '12345');
click('#member-set-pin');
out.shortPin = await wait(() => $('#status').dataset.kind === 'error' && $('#status').textContent, 'the short PIN refused');
$('#status').textContent = '';
type('#member-pin', '482915');
click('#member-set-pin');
out.personalPin = await wait(() => $('#status').textContent, 'the PIN refused for a personal vault');
out.pinAfter = $('#member-pin').value;
await shot('member-unlock');
click('#close-settings');
return out;
