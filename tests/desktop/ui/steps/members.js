// The members page of the settings, on a vault of one owner: its roster
// names no one, and what only a shared vault has (bound devices, chosen
// names, one's own name) is refused in the status line.
const out = {};
const refusal = async (what) => {
  const kind = await wait(() => $('#status').dataset.kind === 'error' && $('#status').textContent, what);
  $('#status').textContent = '';
  $('#status').dataset.kind = '';
  return kind;
};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-sync-members'), 'the members settings tab'));
await wait(() => $('#members-list-roster'), 'the members page');
click('#members-list-roster');
out.roster = await wait(() => $('#members-note').textContent, 'the roster answered');
click('#members-list-devices');
out.devices = await refusal('the device list refused');
click('#members-list-names');
out.names = await refusal('the names refused');
type('#members-my-name', 'Mira');
click('#members-set-name');
out.set = await refusal('the name refused');
click('#members-clear-name');
out.clear = await refusal('the withdrawal refused');
await shot('members');
click('#close-settings');
return out;
