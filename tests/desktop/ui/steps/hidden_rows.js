// The first screen and the locked screen show only what applies: nothing
// the page marks hidden is drawn. With no vault (VAULT null) the first
// screen; with one, its unlock.
const out = {};
const drawnHidden = () => $$('[hidden]').filter((n) => getComputedStyle(n).display !== 'none')
  .map((n) => n.id || `${n.tagName.toLowerCase()}.${n.className}`);
const visibleLabels = () => $$('label, button').filter((n) => n.getClientRects().length > 0 && !n.closest('[hidden]'))
  .map((n) => n.textContent.trim()).filter(Boolean);
if (VAULT === null) {
  await wait(() => $('#vault-list') && $('#new-vault')?.open, 'the first screen');
  await frames();
  out.drawnHidden = drawnHidden();
  out.visible = visibleLabels();
  await shotThemes('first-screen');
} else {
  click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
  await wait(() => $('#password')?.getClientRects().length, 'its unlock');
  await frames();
  out.drawnHidden = drawnHidden();
  out.visible = visibleLabels();
  await shotThemes('locked-screen');
}
return out;
