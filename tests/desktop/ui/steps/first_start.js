// The first start: with no vault the screen offers making or restoring
// one and none of the unlock fields; the vault is named while it is made,
// and Enter sends each form.
const out = {};
const PASSWORD = 'harbour lights at dusk';
await wait(() => $('#vault-list') && $('#new-vault').open, 'the first screen');
const shown = (q) => { const n = $(q); return !!n && n.getClientRects().length > 0; };
out.first = {
  unlock: shown('#unlock'), password: shown('#password'), pin: shown('#pin'), personPhrase: shown('#person-phrase'),
  memberUnlock: shown('#view-member-vault-unlock'), creating: shown('#new-password'), restoring: shown('#view-backup-restore'),
};
await shot('first-start');
type('#new-vault-name', 'Harbour log');
type('#new-password', PASSWORD);
type('#new-password-again', PASSWORD);
press('#new-password-again', 'Enter');
const words = (await wait(() => $$('#phrase li').length === 24 && $$('#phrase li'), 'the phrase')).map((li) => li.textContent);
click('#phrase-written');
const asked = await wait(() => $$('.confirm-word').length === 3 && $$('.confirm-word'), 'the words asked');
for (const input of asked) type(input, words[Number(input.dataset.word) - 1]);
press(asked.at(-1), 'Enter');
await wait(() => $$('#vault-list li').length === 1 && shown('#password'), 'the vault listed, its unlock offered');
out.listedBeforeUnlock = $('#vault-list li .vault-label').textContent;
type('#password', PASSWORD);
press('#password', 'Enter');
await wait(() => $('#workspace'), 'the workspace');
out.nameShown = await wait(() => $('#vault-name').textContent === 'Harbour log' && 'Harbour log', 'the name shown');
click('#lock');
await wait(() => $$('#vault-list li').length === 1 && !$('#workspace'), 'locked');
out.listedAfter = await wait(() => $('#vault-list li .vault-label')?.textContent === 'Harbour log' && 'Harbour log', 'the name listed');
out.unlockShownAfter = shown('#password');
await shot('named-vault');
return out;
