// Themes as a person sets them: on the Appearance page of the settings,
// each built-in theme in turn, every main view then looked at (a picture
// each) and its text measured against its background; then a custom theme
// imported and used, whose palette recolours the whole page. RUN is 1 for
// the first start, 2 for the start after it (what was chosen is kept).
const out = { runs: RUN, views: {}, low: [] };
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'unlocked');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().startsWith('# Harbour'), 'the note opened');
const rootStyle = () => getComputedStyle(document.documentElement);
const colourOf = (q, prop = 'backgroundColor') => getComputedStyle(typeof q === 'string' ? $(q) : q)[prop];
// The colour a palette variable's value gives, as the page computes colours.
const resolved = (value) => {
  const probe = document.createElement('span');
  probe.style.color = value;
  document.body.append(probe);
  const c = getComputedStyle(probe).color;
  probe.remove();
  return c;
};
const openSettingsOn = async (tab) => {
  if (!$('dialog.modal')) click('#open-settings');
  click(await wait(() => $(`#tab-${tab}`), `the ${tab} tab`));
};
const closeSettings = async () => { click('#close-settings'); await wait(() => !$('dialog.modal'), 'settings closed'); };
const chooseTheme = async (name) => {
  await openSettingsOn('themes');
  click(await wait(() => $(`#theme-choice input[data-theme="${name}"]`), `the ${name} choice`));
  await wait(() => (name === 'system' ? true : document.documentElement.dataset.theme === name), `the ${name} theme shown`);
  await closeSettings();
};
// Every main view, in the sidebar, the editor and reading view, the
// inspector and the settings, measured in the theme now shown.
const lookAround = async (theme) => {
  const seen = [];
  const measure = async (view) => {
    await frames();
    await shot(`${theme}-${view}`);
    const { checked, bad } = lowContrast(`${theme}/${view}`);
    seen.push(view);
    if (!checked) out.low.push({ where: `${theme}/${view}`, text: 'nothing measured' });
    out.low.push(...bad);
  };
  click('#tab-files');
  await measure('notes');
  click('#tab-search');
  type('#search-input', 'harbour');
  await wait(() => $$('#search-results li').length, 'a search hit');
  await measure('search');
  for (const tab of ['tags', 'calendar', 'graph', 'attachments']) { click(`#tab-${tab}`); await measure(tab); }
  click('#tab-files');
  for (const tab of ['links', 'outline', 'tasks', 'properties', 'history']) { click(`#tab-${tab}`); await measure(tab); }
  // Side by side, then the source alone, then the reading view alone.
  click('#view-mode');
  await measure('source');
  click('#view-mode');
  await wait(() => $('#panes').classList.contains('read'), 'the reading view');
  await measure('reading');
  click('#view-mode');
  for (const tab of ['themes', 'preferences', 'vault-settings', 'layout-settings']) { await openSettingsOn(tab); await measure(`settings-${tab}`); }
  await closeSettings();
  out.views[theme] = seen;
};

if (RUN === 1) {
  out.firstTheme = document.documentElement.dataset.theme;
  for (const theme of ['light', 'dark', 'amoled']) {
    await chooseTheme(theme);
    out[theme] = {
      page: colourOf('body'), paper: resolved(rootStyle().getPropertyValue('--paper')),
      editor: colourOf('#editor .cm-editor'), preview: colourOf('#preview'), text: colourOf('#preview', 'color'),
      selectedTab: colourOf('#tab-files'),
    };
    await lookAround(theme);
  }
  // A custom theme recolours everything over the built-in one.
  await openSettingsOn('themes');
  const picked = new DataTransfer();
  picked.items.add(new File([PALETTE], 'harbour-night.json', { type: 'application/json' }));
  $('#themes-file').files = picked.files;
  click('#themes-import');
  await answerPrompt('Harbour night');
  const row = await wait(() => $('#themes-list li[data-name="Harbour night"]'), 'the theme listed');
  click(row.querySelector('[data-role=apply]'));
  await wait(() => document.documentElement.style.getPropertyValue('--paper'), 'the palette applied');
  await closeSettings();
  await frames();
  out.custom = {
    page: colourOf('body'), editor: colourOf('#editor .cm-editor'), preview: colourOf('#preview'),
    text: colourOf('#preview', 'color'), selectedTab: colourOf('#tab-files'), topbar: colourOf('.topbar'),
    border: colourOf('.sidebar', 'borderRightColor'), gutter: colourOf('#editor .cm-gutters'),
  };
  await lookAround('custom');
} else {
  // Kept from the first start: the last built-in theme and the custom one.
  out.keptTheme = document.documentElement.dataset.theme;
  out.keptPaper = document.documentElement.style.getPropertyValue('--paper');
  out.keptPage = colourOf('body');
  await openSettingsOn('themes');
  click('#themes-reset');
  await wait(() => !document.documentElement.style.getPropertyValue('--paper'), 'the custom theme left');
  out.afterReset = colourOf('body');
  await closeSettings();
  // System: the desktop prefers dark on this start.
  await chooseTheme('system');
  await wait(() => document.documentElement.dataset.theme === 'dark', 'the desktop theme followed');
  out.systemTheme = document.documentElement.dataset.theme;
  out.systemPage = colourOf('body');
  out.stored = await ipc('plugin:prefs|prefs_read', {});
}
return out;
