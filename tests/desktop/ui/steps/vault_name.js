// A vault named at creation, on the picker: with NAME given, the vault is
// created on the page and the picker read before any unlock; without it (the
// window started again), the picker is read, then the vault is unlocked and
// locked and the picker read once more.
const out = {};
const PASSWORD = 'pelican shore at noon';
const listed = () => $('#vault-list li .vault-label')?.textContent ?? '';
await wait(() => $('#vault-list'), 'the picker');
if (typeof NAME === 'string') {
  click('#new-vault summary');
  type('#new-vault-name', NAME);
  type('#new-password', PASSWORD);
  type('#new-password-again', PASSWORD);
  click('#begin-vault');
  const words = (await wait(() => $$('#phrase li').length === 24 && $$('#phrase li'), 'the phrase')).map((li) => li.textContent);
  click('#phrase-written');
  for (const input of await wait(() => $$('.confirm-word').length === 3 && $$('.confirm-word'), 'the words asked')) type(input, words[Number(input.dataset.word) - 1]);
  click('#commit-vault');
  await wait(() => $$('#vault-list li').length === 1, 'the vault listed');
  out.created = await settled(listed, (t) => t === NAME, 5000);
  out.selected = $('#selected-vault').textContent;
  await shotThemes('named-at-creation');
  return out;
}
await wait(() => $$('#vault-list li').length === 1, 'the vault listed');
out.afterRestart = await settled(listed, (t) => t && !t.startsWith('Vault '), 5000);
await shotThemes('named-after-restart');
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'unlocked');
click('#lock');
await wait(() => !$('#workspace'), 'locked');
out.afterUnlock = await settled(listed, (t) => t && !t.startsWith('Vault '), 5000);
return out;
