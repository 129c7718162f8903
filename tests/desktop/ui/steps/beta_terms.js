// The sync server settings ask for the beta terms: the box is unticked
// until the user accepts, and stays ticked once the acceptance is on record.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-sync-endpoint'), 'the sync server settings'));
out.before = await wait(() => $('#sync-beta-terms-status')?.textContent, 'the terms read');
out.tickedBefore = $('#sync-beta-terms').checked;
click('#sync-beta-terms');
out.after = await wait(() => $('#sync-beta-terms-status').textContent !== out.before && $('#sync-beta-terms-status').textContent, 'the terms accepted');
out.tickedAfter = $('#sync-beta-terms').checked;
out.lockedAfter = $('#sync-beta-terms').disabled;
await shot('beta-terms');
return out;
