// The shared vault invites page of the settings, for a device without a
// person: the open vault lists no invites, the person's own list and an
// invite to a code that is no person code are refused in the status line.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-sync-invites'), 'the invites settings tab'));
await wait(() => $('#invite-list-vault'), 'the invites page');
click('#invite-list-vault');
out.vault = await wait(() => $('#invite-note').textContent, 'the vault list answered');
click('#invite-list-mine');
out.mine = await wait(() => $('#status').dataset.kind === 'error' && $('#status').textContent, 'the person list refused');
$('#status').textContent = '';
type('#invite-recipient-code', 'not a person code');
click('#invite-send');
out.send = await wait(() => $('#status').textContent, 'the invite refused');
$('#status').textContent = '';
type('#invite-phrase', 'some phrase');
type('#invite-password', 'short');
click('#invite-accept');
out.accept = await wait(() => $('#status').textContent, 'the accept refused');
out.phraseAfter = $('#invite-phrase').value;
await shot('invites');
click('#close-settings');
return out;
