// A vault the test made, opened in the window with its NOTES notes listed
// and the first of them shown, then the lock LOCK names: "ctrl-l",
// the key the test presses; "rekeyed", a re-key made on another device that
// the window's sync cycle meets; or "deleted", the open vault's deletion.
// The page tells the test where it is with pictures; the test answers with
// the fence key, once it has looked at the window's processes.
const out = {};

// The page loaded again in a fresh process after the lock: the vault
// screen, and the sentence of the page the lock ended.
if (typeof freshPages === 'number' && freshPages > 0) {
  await wait(() => $('#vaults-screen') && !$('#workspace'), 'the vault screen in the fresh page');
  out.status = LOCK === 'ctrl-l' ? status() : await wait(status, 'the sentence of the lock');
  out.listed = $$('#vault-list li').map((li) => li.dataset.id);
  out.passwordFocused = await settled(() => document.activeElement?.id === 'password', (v) => v, 5000);
  await shot('locked');
  await testDone('the test done with the locked window');
  return out;
}

click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
// The titles hold the test's words, which this script must not carry: the
// notes are known by their number alone.
const items = await wait(() => $$('#note-list li').length === NOTES && $$('#note-list li'), `${NOTES} notes listed`);
const first = items[0].textContent;
click(items[0]);
await wait(() => first !== '' && $('#note-title')?.textContent === first && editorText().includes(first), 'the first note shown');
await shot('shown');
await testDone('the test done with the open vault');
if (LOCK === 'ctrl-l') {
  // The test presses the key.
} else if (LOCK === 'deleted') {
  // The interface offers the deletion on the locked screen alone; the page
  // sends the command it sends there, with the vault open.
  await ipc('plugin:vault-delete|vault_delete', { vaultId: VAULT });
} else {
  // The loop's own cycle may come first; otherwise the sync view starts one.
  click('#tab-sync-status');
  for (const t0 = Date.now(); Date.now() - t0 < 120000; await sleep(1000)) {
    const now = $('#sync-now');
    if (now) click(now);
  }
}
// The lock ends this page's process: nothing after this runs.
await wait(() => false, 'the page ended by the lock', 120000);
return out;
