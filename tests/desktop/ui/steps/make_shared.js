// The vault settings' "Make this vault shared" on a device without a person
// identity: the command is sent with the typed name and its refusal shown.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-vault-settings'), 'the vault settings tab'));
await wait(() => $('#make-shared'), 'the sharing section');
type('#share-owner-name', 'Olive');
click('#make-shared');
out.shared = await wait(() => $('#make-shared-state').textContent, 'the command answered');
out.status = $('#status').textContent;
await shot('make-shared');
click('#close-settings');
return out;
