// The PDF export in the real window: a three-page note printed by the hidden
// window and published; then a vault lock while an export waits for its
// page; then a page that is never made ready (its window closed under it).
const zipc = window.__ZUVO_IPC__;
const out = {};
const render = (args) => zipc.invoke('plugin:pdf-export|pdf_export_render', args).then(() => 'ok', (e) => e);
const exportWindowOpen = async () => {
  try { await zipc.invoke('plugin:window|title', { label: 'pdf-export' }); return true; } catch { return false; }
};
const pages = ['<h1>Plan</h1><p>First page of the plan.</p>',
  '<p style="break-before: page">Second page.</p>',
  '<p style="break-before: page">Third page.</p>',
  '<script>document.body.append("SCRIPTRAN")</script><img src="data:image/gif;base64,AAAA" onerror="document.body.append(\'HANDLERRAN\')">'];
out.render = await render({ html: pages.join(''), title: 'Plan', targetPath: `${OUT}/plan.pdf`, overwrite: false });
out.again = await render({ html: '<p>x</p>', title: 'Plan', targetPath: `${OUT}/plan.pdf`, overwrite: false });
out.inside = await render({ html: '<p>x</p>', title: null, targetPath: `${DATA}/inside.pdf`, overwrite: true });
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
click(await wait(() => $('#tab-note-print'), 'the print tab'));
await wait(() => $('#note-print-pdf'), 'the print view');
out.view = !!$('#note-print-image');
await shot('print-view');
// The lock has to land between the staging and the page's ready signal; a
// page that wins the race is simply tried again.
out.lockAttempts = [];
for (let i = 0; i < 6; i++) {
  if (i > 0) await zipc.invoke('plugin:vault-unlock|unlock', { vaultId: VAULT, password: PASSWORD });
  const pending = render({ html: '<p>locked</p>', title: 'L', targetPath: `${OUT}/locked-${i}.pdf`, overwrite: false });
  await wait(exportWindowOpen, 'the export window', 10000);
  await zipc.invoke('plugin:vault-unlock|lock', {});
  const result = await pending;
  out.lockAttempts.push(result);
  if (result !== 'ok') break;
}
out.windowAfterLock = await exportWindowOpen();
return out;
