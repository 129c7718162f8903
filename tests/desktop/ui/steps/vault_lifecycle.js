// The vault's life on the page: created (the phrase kept by the test as a
// person would write it down), quick unlock by PIN set up and used, the
// password changed, recovery by phrase with a new password, hide-names,
// and deletion behind its typed confirmation.
const out = {};
const FIRST = 'harbour lights at dusk', SECOND = 'second password of the pier', THIRD = 'third password by the sea';
await wait(() => $('#vault-list'), 'the picker');
click('#new-vault summary');
type('#new-password', FIRST);
type('#new-password-again', FIRST);
click('#begin-vault');
const words = (await wait(() => $$('#phrase li').length === 24 && $$('#phrase li'), 'the phrase')).map((li) => li.textContent);
const account = $('#account-number').textContent;
click('#phrase-written');
// A wrong word sends the person back to the phrase; nothing is created.
const first = await wait(() => $$('.confirm-word').length === 3 && $$('.confirm-word'), 'the words asked');
for (const input of first) type(input, 'wrong');
click('#commit-vault');
out.wrongWordBack = !!(await wait(() => $('#phrase li'), 'the phrase again'));
out.vaultsAfterWrong = $$('#vault-list li').length;
click('#phrase-written');
for (const input of await wait(() => $$('.confirm-word').length === 3 && $$('.confirm-word'), 'the words asked again')) type(input, words[Number(input.dataset.word) - 1]);
click('#commit-vault');
const vault = (await wait(() => $$('#vault-list li').length === 1 && $('#vault-list li'), 'the vault listed')).dataset.id;
type('#password', FIRST);
click('#unlock');
await wait(() => $('#workspace'), 'unlocked');

// PIN set-up in the settings.
click('#open-settings');
await wait(() => $('#new-pin'), 'the vault settings');
type('#new-pin', '246810');
click('#setup-pin');
out.pinState = await wait(() => $('#pin-state').textContent.includes('set up (') && $('#pin-state').textContent, 'the PIN set up');
out.pinFieldCleared = $('#new-pin').value === '';
await shot('pin-set-up');
click('#close-settings');
click('#lock');
await wait(() => !$('#workspace') && !$('#pin-unlock').hidden, 'the PIN offered');
await shot('pin-offered');
type('#pin', '246810');
click('#unlock-pin');
await wait(() => $('#workspace'), 'unlocked with the PIN');
out.pinUnlocked = status();

// Password change, then the new password opens the vault.
click('#open-settings');
await wait(() => $('#current-password'), 'the vault settings');
type('#current-password', FIRST);
type('#changed-password', SECOND);
click('#change-password');
out.changed = await wait(() => ['Password changed'].includes($('#vault-settings-out').textContent) ? 'changed' : $('#vault-settings-out').textContent.length > 0 && $('#vault-settings-out').textContent, 'the change');
out.changeFieldsCleared = $('#current-password').value === '' && $('#changed-password').value === '';
// Quick unlock removed.
click('#remove-pin');
await wait(() => $('#pin-state').textContent.startsWith('No quick unlock'), 'the PIN removed');
click('#close-settings');
click('#lock');
await wait(() => !$('#workspace'), 'locked');
out.pinHiddenAfterRemoval = await wait(() => $('#selected-vault').textContent.startsWith('Selected') && $('#pin-unlock').hidden, 'the picker refreshed');
type('#password', FIRST);
click('#unlock');
out.oldRefused = await wait(() => /Wrong|Invalid/i.test(status()) && status(), 'the old password refused');
type('#password', SECOND);
click('#unlock');
await wait(() => $('#workspace'), 'unlocked with the new password');
click('#lock');
await wait(() => !$('#workspace'), 'locked');

// Recovery by the phrase, found by the account number.
click('#recover');
type(await wait(() => $('#recover-account'), 'the recovery dialog'), account);
type('#recover-phrase', words.join(' '));
type('#recover-password', THIRD);
await shot('recovery');
click('#recover-go');
await wait(() => $('#workspace'), 'recovered and unlocked');
out.recovered = status();
click('#lock');
await wait(() => !$('#workspace'), 'locked');
type('#password', THIRD);
click('#unlock');
await wait(() => $('#workspace'), 'the recovery password opens it');
click('#lock');
await wait(() => !$('#workspace'), 'locked');

// Hidden names, then deletion behind the typed word.
click('#hide-names');
await wait(() => $('#vault-list li .vault-label')?.textContent.startsWith('Vault '), 'names hidden');
out.hiddenName = $('#vault-list li .vault-label').textContent;
click('#hide-names');
click(`#vault-list li[data-id="${vault}"]`);
click('#delete-vault');
const confirmInput = await wait(() => $('#delete-confirm'), 'the deletion dialog');
type(confirmInput, 'delet');
out.deleteDisabledEarly = $('#delete-vault-confirm').disabled;
type(confirmInput, 'delete');
await shot('delete-confirm');
click('#delete-vault-confirm');
await wait(() => $$('#vault-list li').length === 0, 'the vault gone');
out.deleted = status();
await shot('deleted');
return out;
