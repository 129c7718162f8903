// What a lock leaves in the window's processes: a vault made on the page,
// three notes whose words the test types itself with real keys (so the
// words reach the program only as key presses, as a person's do, and never
// through this script), then the lock by Ctrl+L, also pressed by the test.
// The page tells the test where it is with pictures ("<nn>-<step>.png");
// the test tells the page it is done with a key nothing in the page uses
// (the prelude's fence key), each time once.
const out = {};
const PASSWORD = 'locked memory password';
const vaultsShown = () => $('#vaults-screen') && !$('#workspace') && $$('#vault-list li').length === 1;

// A page loaded again after the lock (its process ended with it) finds the
// vault listed and locked; it shows the vault screen as any locked page.
if (typeof freshPages === 'number' && freshPages > 0) {
  await wait(vaultsShown, 'the vault screen in the fresh page');
  out.freshVaultScreen = true;
  out.freshPasswordEmpty = $('#password').value === '';
  await shot('locked');
  await testDone('the test done with the locked window');
  return out;
}

await wait(() => $('#vault-list'), 'the picker');
await wait(() => $('#new-vault').open, 'the creation form open');
type('#new-password', PASSWORD);
type('#new-password-again', PASSWORD);
click('#begin-vault');
const words = (await wait(() => $$('#phrase li').length === 24 && $$('#phrase li'), 'the phrase')).map((li) => li.textContent);
click('#phrase-written');
const asked = await wait(() => $$('.confirm-word').length === 3 && $$('.confirm-word'), 'the words asked');
for (const input of asked) type(input, words[Number(input.dataset.word) - 1]);
click('#commit-vault');
await wait(() => $$('#vault-list li').length === 1, 'the vault listed');
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'the workspace');

for (const n of [1, 2, 3]) {
  const title = `Note ${n}`;
  click('#new-note');
  const prompt = await wait(() => $('dialog [data-role=prompt]'), `the prompt of ${title}`);
  prompt.focus();
  await keys('type', title);
  await pressKey('Return');
  await wait(() => $('#note-title')?.textContent === title, `${title} open`);
  $('#editor .cm-content').focus();
  await pressKey('ctrl+End');
  await shot(`ready-${n}`);
  await testDone(`the words of ${title} typed`);
  await pressKey('ctrl+s');
  await wait(() => $('#dirty').textContent === '', `${title} saved`);
}
out.notes = $$('#note-list li').length;
await shot('typed');

// The lock, by the test's Ctrl+L.
await wait(() => $('#vaults-screen') && !$('#workspace'), 'locked', 180000);
out.samePage = true;
await shot('locked');
await testDone('the test done with the locked window');
return out;
