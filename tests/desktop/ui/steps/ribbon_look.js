// The ribbon, item colours, folder icons and a folder's own order of its
// notes as a person sets them, each checked by computed style or layout.
// RUN 1 sets them and hides the ribbon; RUN 2 finds them kept after the
// restart, and the ribbon with its chosen entries once shown again.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => noteItem('Anchor') && noteItem('Buoy') && noteItem('Harbour'), 'the notes listed');
await wait(() => document.documentElement.dataset.theme, 'the preferences read');
const ribbonIds = () => $$('#ribbon [data-ribbon]').map((b) => b.dataset.ribbon);
const ribbonWidth = () => Math.round($('#ribbon').getBoundingClientRect().width);
const folderRow = () => $('#folder-tree li[data-folder="work"]');
const listed = () => $$('#note-list li[data-id]').map((li) => li.textContent);
const settingsPage = async (group) => { click('#open-settings'); click(await wait(() => $(`#tab-group-${group}`), group)); };
const ribbonSaved = () => wait(() => $('#ribbon-settings .pref-note')?.textContent === 'Saved', 'the ribbon saved');
// The switch once it shows the stored value (`shown`), then flipped.
const toggleRibbon = async (shown) => {
  await settingsPage('appearance');
  const sw = await wait(() => $('[data-prefs] [data-key="ribbon_visible"]'), 'the ribbon switch');
  await wait(() => sw.checked === shown, 'the switch read');
  click(sw);
  await wait(() => sw.closest('.pref').querySelector('.pref-note').textContent === 'Saved', 'the switch saved');
  click('#close-settings');
};
const pickLook = async (opener, q) => { click(opener); click(await wait(() => $(`dialog ${q}`), q)); };
if (RUN === 1) {
  out.defaultRibbon = ribbonIds();
  out.ribbonWidth = ribbonWidth();
  click('#ribbon [data-ribbon=home]');
  out.homeFromRibbon = await wait(() => !$('#home').hidden, 'the home page from the ribbon');
  click('#home-close');
  await settingsPage('appearance');
  click(await wait(() => $('#ribbon-settings [data-ribbon-shown=today]'), 'the ribbon list'));
  await ribbonSaved();
  $('#ribbon-settings .pref-note').textContent = '';
  click($('#ribbon-settings [data-ribbon-shown=lock]'));
  await ribbonSaved();
  $('#ribbon-settings .pref-note').textContent = '';
  for (let i = 0; i < 4; i++) {
    click(await wait(() => { const b = $('#ribbon-settings [data-ribbon-up=lock]'); return b && !b.disabled && b; }, 'lock movable'));
    await ribbonSaved();
    $('#ribbon-settings .pref-note').textContent = '';
  }
  click('#close-settings');
  out.chosenRibbon = await wait(() => ribbonIds()[1] === 'lock' && ribbonIds(), 'the ribbon arranged');

  // The folder's icon and colour, the note's colour, the folder's own order.
  click(await wait(folderRow, 'the folder'));
  await pickLook('#folder-look', '[data-icon="♦"]');
  await wait(() => folderRow()?.querySelector('.folder-icon')?.textContent === '♦', 'the icon shown');
  await pickLook('#folder-look', '[data-colour="#3b7dd8"]');
  await wait(() => folderRow()?.dataset.colour, 'the folder coloured');
  click(await wait(() => noteItem('Buoy'), 'Buoy listed'));
  await wait(() => $('#note-title').textContent === 'Buoy', 'Buoy open');
  await pickLook('#note-look', '[data-colour="#d64545"]');
  await wait(() => noteItem('Buoy')?.dataset.colour, 'the note coloured');
  click('#note-favourite');
  await wait(() => noteItem('Buoy')?.classList.contains('favourite'), 'Buoy a favourite');
  out.before = listed();
  click('#note-order-up');
  out.after = await wait(() => listed()[0] === 'Buoy' && listed(), 'Buoy first');
  // A colour group for the notes at the top level.
  await settingsPage('appearance');
  click(await wait(() => $('#color-group-add'), 'the colour groups'));
  const group = await wait(() => $('#color-group-list .color-group'), 'a new group');
  type(group.querySelector('[data-group-name]'), 'Moorings');
  const colour = group.querySelector('[data-group-colour]');
  colour.value = '#3a9a48';
  colour.dispatchEvent(new Event('change', { bubbles: true }));
  const kind = group.querySelector('[data-filter-kind]');
  kind.value = 'inFolder';
  kind.dispatchEvent(new Event('change', { bubbles: true }));
  click('#color-groups-save');
  await wait(() => $('#color-groups .pref-note')?.textContent === 'Saved', 'the groups saved');
  click('#close-settings');
  click($('#folder-tree li[data-folder=""]'));
  out.grouped = await wait(() => noteItem('Harbour')?.dataset.colour, 'the group colour shown');
  out.ungrouped = noteItem('Anchor')?.dataset.colour ?? null;
  await shot('look');
  await toggleRibbon(true);
  out.hiddenWidth = await wait(() => ribbonWidth() === 0 && 0, 'the ribbon gone', 5000).catch(() => ribbonWidth());
} else {
  out.hiddenWidth = ribbonWidth();
  click(await wait(folderRow, 'the folder'));
  out.order = await wait(() => listed().length === 2 && listed(), 'the folder listed');
}
if (RUN === 2) {
  out.icon = folderRow().querySelector('.folder-icon')?.textContent ?? null;
  out.folderShadow = getComputedStyle(folderRow()).boxShadow;
  out.noteShadow = getComputedStyle(noteItem('Buoy')).boxShadow;
  out.favouriteMark = getComputedStyle(noteItem('Buoy'), '::before').content;
  click(noteItem('Buoy'));
  await wait(() => $('#note-title').textContent === 'Buoy', 'Buoy open');
  out.favouritePressed = await wait(() => $('#note-favourite').getAttribute('aria-pressed') === 'true' && 'true', 'marked a favourite', 5000).catch(() => 'false');
  click($('#folder-tree li[data-folder=""]'));
  out.groupShadow = await wait(() => noteItem('Harbour')?.dataset.colour && getComputedStyle(noteItem('Harbour')).boxShadow, 'the group colour kept');
  await toggleRibbon(false);
  out.ribbon = await wait(() => ribbonIds().length && ribbonIds(), 'the ribbon back');
  out.ribbonWidth = ribbonWidth();
  await shot('kept');
}
return out;
