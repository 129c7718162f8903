// A vault the test made, opened in the window and its notes shown one by
// one (TITLES), then a lock the window's own `lock` does not make (LOCK):
// "rekeyed", a re-key made on another device that the window's sync cycle
// meets, or "deleted", the open vault's deletion. The page tells the test
// where it is with pictures; the test answers with the fence key, once it
// has looked at the window's processes.
const out = {};

// The page loaded again in a fresh process after the lock: the vault
// screen, and the sentence of the page the lock ended.
if (typeof freshPages === 'number' && freshPages > 0) {
  await wait(() => $('#vaults-screen') && !$('#workspace'), 'the vault screen in the fresh page');
  out.status = await wait(status, 'the sentence of the lock');
  out.listed = $$('#vault-list li').map((li) => li.dataset.id);
  out.passwordFocused = await settled(() => document.activeElement?.id === 'password', (v) => v, 5000);
  await shot('locked');
  await testDone('the test done with the locked window');
  return out;
}

click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
for (const title of TITLES) {
  click(await wait(() => noteItem(title), `${title} listed`));
  await wait(() => $('#note-title')?.textContent === title && editorText().includes(title), `${title} shown`);
}
await shot('shown');
await testDone('the test done with the open vault');
if (LOCK === 'deleted') {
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
