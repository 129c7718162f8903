// The side panels set as a person sets them (the Side panels section of
// the Appearance page, the panel buttons of the top bar), checked in the
// workspace's layout; RUN 2 is the start after.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'unlocked');
await wait(() => $('#panels-settings') || $('#tab-files'), 'the workspace');
const measure = () => ({
  left: Math.round($('.sidebar').getBoundingClientRect().width),
  right: $('.inspector').getClientRects().length ? Math.round($('.inspector').getBoundingClientRect().width) : 0,
  leftTabs: $$('.sidebar [role=tab]').filter((t) => !t.hidden).map((t) => t.id.slice(4)),
  rightTabs: $$('.inspector [role=tab]').filter((t) => !t.hidden).map((t) => t.id.slice(4)),
});
await wait(() => document.documentElement.dataset.theme, 'the preferences read');
await frames();
out.before = measure();
if (RUN === 1) {
  click('#open-settings');
  click(await wait(() => $('#tab-panels'), 'the side panels section'));
  const saved = (pred, what) => wait(pred, what);
  click(await wait(() => $('[data-panel=left] [data-tab-shown=calendar]'), 'the calendar switch'));
  await saved(() => $('#tab-calendar').hidden, 'the calendar tab hidden');
  click($('[data-panel=left] [data-tab-up=search]'));
  await saved(() => $('.sidebar [role=tab]').id === 'tab-search', 'search first');
  click($('[data-panel=right] [data-tab-shown=history]'));
  await saved(() => $('#tab-history').hidden, 'the history tab hidden');
  const width = $('[data-panel-width=left]');
  type(width, '320');
  width.dispatchEvent(new Event('change', { bubbles: true }));
  await saved(() => Math.round($('.sidebar').getBoundingClientRect().width) === 320, 'the left panel widened');
  await shot('panels-set');
  click('#close-settings');
  click('#toggle-right');
  await saved(() => !$('.inspector').getClientRects().length, 'the details folded away');
  await frames();
  out.after = measure();
  // Arrow keys move along the tabs shown, past the hidden one.
  $('#tab-tags').focus();
  press('#tab-tags', 'ArrowRight');
  out.afterTags = document.activeElement?.id;
  await shot('layout-after');
}
return out;
