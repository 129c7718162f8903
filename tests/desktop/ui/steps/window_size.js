// The window's size and the navigation panel's tab kept in the vault's
// workspace. RUN 1 unlocks, picks the Tags tab, sizes the window as a
// window manager does (xdotool) and ends; RUN 2 finds the window at its
// first size, unlocks and sees the stored size and tab come back.
const out = {};
const size = () => ipc('plugin:window|outer_size');
const scale = await ipc('plugin:window|scale_factor');
const unlock = async () => {
  click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
  type('#password', PASSWORD);
  click('#unlock');
  await wait(() => noteItem('Harbour'), 'the note listed');
};
if (RUN === 1) {
  await unlock();
  await sleep(500);
  out.before = await size();
  click('#tab-tags');
  await keys('windowsize', '900', '650');
  let now = null;
  await wait(async () => { now = await size(); return now.width === 900 * scale && now.height === 650 * scale; }, 'the window sized', 10000);
  // The page stages the size once the drag has settled.
  await sleep(1200);
  out.after = now;
  await shot('sized');
} else {
  out.before = await size();
  await unlock();
  let now = null;
  try {
    await wait(async () => { now = await size(); return now.width === 900 * scale; }, 'the stored size back', 10000);
  } catch { /* reported below */ }
  out.after = now;
  out.scale = scale;
  out.leftTab = $('.sidebar [role=tab][aria-selected=true]')?.id ?? null;
  await shot('restored');
}
return out;
