// Preferences whose effect was missing, set on the settings pages as a
// person sets them and each checked on the page: spell checking off, the
// date and time formats and the time zone (the calendar's events, a task's
// date), the calendar settings (colours, hidden calendars, order, zones,
// reminders, the default calendar, the settings model), the workspace, and
// a custom theme's layout entries. RUN 2 is the start after: all in effect.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'unlocked');

const rootStyle = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
const openSettingsOn = async (group) => {
  if (!$('dialog.modal')) click('#open-settings');
  click(await wait(() => $(`#tab-group-${group}`), `the ${group} page`));
};
const closeSettings = async () => { click('#close-settings'); await wait(() => !$('dialog.modal'), 'settings closed'); };
const control = (key) => $(`[data-prefs] [data-key="${key}"]`);
const saved = (key) => wait(() => control(key)?.closest('.pref').querySelector('.pref-note').textContent === 'Saved', `${key} saved`);
const setText = async (key, value) => {
  const input = await wait(() => control(key), key);
  type(input, value);
  input.dispatchEvent(new Event('change', { bubbles: true }));
  await saved(key);
};
const calendarSetting = async (setting, value) => {
  type(await wait(() => $('#calendar-setting'), 'the calendar setting field'), setting);
  type('#calendar-value', value);
  click('#calendar-set');
  await wait(() => $(`#calendar-settings li[data-setting="${setting}"]`)?.textContent.endsWith(` ${value}`), `${setting} stored`);
};

// What the calendar shows of each event, by its title.
const eventRow = (title) => $$('#calendar-events li').find((li) => li.textContent.includes(title));
const calendarView = () => {
  const events = {};
  for (const li of $$('#calendar-events li[data-calendar]')) {
    const title = ['Harbour meeting', 'Market day', 'Ferry crossing', 'Rope delivery', 'Boat show'].find((t) => li.textContent.includes(t));
    if (!title) continue;
    events[title] = {
      when: li.querySelector('time')?.textContent ?? '',
      calendar: li.dataset.calendar,
      colour: getComputedStyle(li).boxShadow,
      reminder: li.querySelector('[data-role=reminder]')?.textContent ?? null,
    };
  }
  return { events, calendars: $$('#calendar-list li').map((li) => `${li.dataset.calendar}${li.querySelector('.badge') ? ' (hidden)' : ''}`) };
};
// The calendar, at the events' MONTH: it opens at today's in the zone then
// in effect (the desktop's, later Tokyo's).
const openCalendar = async () => {
  click(await wait(() => $('#tab-calendar'), 'the calendar tab'));
  await calendarToMonth(MONTH);
  await wait(() => eventRow('Harbour meeting'), 'the events listed');
};
const spellMarks = () => $$('#editor .cm-misspelt').length;
const taskDate = () => $('#task-list time')?.textContent ?? null;
const measureLook = () => {
  const button = $('#open-settings');
  const tab = $('.sidebar [role=tab][aria-selected=true]');
  return {
    radius: getComputedStyle(button).borderTopLeftRadius,
    padding: getComputedStyle(button).paddingTop,
    small: getComputedStyle($('#status')).fontSize,
    tabWeight: getComputedStyle(tab).fontWeight,
    topbar: getComputedStyle($('.topbar')).backgroundColor,
    paper2: (() => { const p = document.createElement('span'); p.style.color = rootStyle('--paper-2'); document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c; })(),
  };
};
const dialogLook = () => ({ border: getComputedStyle($('dialog.modal')).borderTopWidth, shadow: getComputedStyle($('dialog.modal')).boxShadow });

click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().includes('harbour wal'), 'the note opened');
click(await wait(() => $('#tab-tasks'), 'the tasks tab'));
await wait(() => taskDate(), 'the task with its date');

if (RUN === 1) {
  out.before = { marks: await settled(spellMarks, (n) => n > 0), task: taskDate(), look: measureLook() };
  await openCalendar();
  out.before.calendar = calendarView();
  await shot('before');

  // Spelling off on the Editor page: no marks, nothing checked.
  await openSettingsOn('editor');
  // Nothing stored: the switch shows checking on, once the page has read the settings.
  out.spellSwitchOn = await settled(() => control('spell_enabled')?.checked === true, (v) => v);
  click(control('spell_enabled'));
  await saved('spell_enabled');
  await closeSettings();
  out.marksOff = await settled(spellMarks, (n) => n === 0);
  click('#tab-spelling');
  out.spellOff = await settled(() => !!$('#spell-off'), (v) => v);

  // The calendar settings, one at a time on the Appearance page.
  await openSettingsOn('appearance');
  for (const [setting, value] of [['default_timezone', 'UTC'], ['colours.Work', 'blue'], ['hidden.Home', '1'], ['default_calendar', 'Ferry'],
    ['calendars.Work.order', '1'], ['calendars.Ferry.order', '2'], ['calendars.Ferry.timezone', 'Asia/Kolkata'],
    ['calendars.Ferry.default_reminders', '15m'], ['day_reminder_anchor', '07:30']]) await calendarSetting(setting, value);
  // The date preferences on the General page.
  await openSettingsOn('general');
  await setText('date_format', 'DD.MM.YYYY');
  await setText('time_format', 'h:mm A');
  await setText('timezone', 'Asia/Tokyo');
  await closeSettings();
  click('#tab-tasks');
  out.task = await settled(taskDate, (t) => t === '04.03.2027');
  await openCalendar();
  out.calendar = await settled(calendarView, (v) => v.events['Rope delivery']?.when.endsWith('PM') && v.events['Harbour meeting']?.colour !== 'none' && v.events['Boat show']?.reminder?.includes(', at'));
  await shot('calendar-set');

  // The settings model: from version 1 on, only the per-calendar records count.
  await openSettingsOn('appearance');
  await calendarSetting('calendar_model_version', '1');
  await closeSettings();
  out.modelOne = await settled(calendarView, (v) => v.events['Market day'] && v.events['Harbour meeting']?.colour === 'none');
  await openSettingsOn('appearance');
  await calendarSetting('calendars.Work.colour', 'green');
  await calendarSetting('calendars.Home.hidden', '1');
  await closeSettings();
  out.records = await settled(calendarView, (v) => !v.events['Market day'] && v.events['Harbour meeting']?.colour !== 'none' && v.events['Boat show']?.reminder?.includes(', at'));

  // A custom theme with layout entries.
  await openSettingsOn('appearance');
  const picked = new DataTransfer();
  picked.items.add(new File([PALETTE], 'roomy.json', { type: 'application/json' }));
  $('#themes-file').files = picked.files;
  out.dialogBefore = dialogLook();
  click('#themes-import');
  await answerPrompt('Roomy');
  const row = await wait(() => $('#themes-list li[data-name="Roomy"]'), 'the theme listed');
  click(row.querySelector('[data-role=apply]'));
  await wait(() => document.documentElement.style.getPropertyValue('--radius-2'), 'the palette applied');
  await frames();
  out.dialogTheme = dialogLook();

  // The workspace: the saved views, at once.
  const workspace = await wait(() => ($('#active-workspace')?.options.length ? $('#active-workspace') : null), 'the workspace choice');
  out.workspaceChoices = [...workspace.options].map((o) => o.value);
  workspace.value = 'views';
  workspace.dispatchEvent(new Event('change', { bubbles: true }));
  await closeSettings();
  out.viewsShown = await settled(() => $('#saved-views') && !$('#saved-views').hidden, (v) => v);
  out.look = measureLook();
  await shot('theme-and-views');
} else {
  // Kept: the saved views open at start, the theme's layout, the formats.
  out.viewsShown = await settled(() => $('#saved-views') && !$('#saved-views').hidden, (v) => v);
  out.look = measureLook();
  out.marksOff = await settled(spellMarks, (n) => n === 0);
  out.task = await settled(taskDate, (t) => t === '04.03.2027');
  await openCalendar();
  out.calendar = await settled(calendarView, (v) => v.events['Rope delivery']?.when.endsWith('PM') && v.events['Boat show']?.reminder?.includes(', at'));
  await shot('kept');
  // Another workspace switches at once.
  await openSettingsOn('appearance');
  const workspace = await wait(() => ($('#active-workspace')?.options.length ? $('#active-workspace') : null), 'the workspace choice');
  out.workspaceKept = workspace.value;
  workspace.value = 'home';
  workspace.dispatchEvent(new Event('change', { bubbles: true }));
  await closeSettings();
  out.homeShown = await settled(() => !$('#home')?.hidden && $('#saved-views').hidden, (v) => v);
  await shot('home');
}
out.stored = await ipc('plugin:prefs|prefs_read', {});
return out;
