// New-note location, daily template and periodic-note settings as a person
// sets them on the Notes page, each checked by the note the window then
// makes. RUN 2 is the start after: the stored settings still decide, and
// the day's and week's notes made before are opened, not made again.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => noteItem('Tides') && noteItem('Day template'), 'the notes listed');
const control = (key) => $(`[data-prefs] [data-key="${key}"]`);
const saved = (key) => wait(() => control(key)?.closest('.pref').querySelector('.pref-note').textContent === 'Saved', `${key} saved`);
const choose = async (key, value) => {
  const select = await wait(() => control(key)?.querySelector(`option[value="${value}"]`) && control(key), `${key} offers ${value}`);
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  await saved(key);
};
const setText = async (key, value) => {
  const input = await wait(() => control(key), key);
  type(input, value);
  input.dispatchEvent(new Event('change', { bubbles: true }));
  await saved(key);
};
const notesPage = async () => {
  click('#open-settings');
  click(await wait(() => $('#tab-group-notes'), 'the notes page'));
};
const noteCount = async () => (await ipc('plugin:notes|note_list', {})).length;
// The note the window opened after `action`: its title and its text.
// A new note's own title is awaited: the title line can show another name
// for a moment before the made note's, and the next step must not start
// from that one.
const made = async (action, what, title) => {
  const was = $('#note-title').textContent;
  action();
  await wait(() => {
    const shown = $('#note-title').textContent;
    return (title === undefined ? shown !== was : shown === title) && editorText().startsWith('---');
  }, what);
  await frames();
  return { title: $('#note-title').textContent, text: editorText() };
};
const newNote = async (title) => made(() => { click('#new-note'); answerPrompt(title); }, `${title} made`, title);
const clickFolder = async (path) => click(await wait(() => $(`#folder-tree li[data-folder="${path}"]`), `the folder ${path}`));

if (RUN === 1) {
  // Nothing stored: a new note goes to the folder chosen in the tree.
  await clickFolder('Bay');
  out.byDefault = await newNote('Plain');
  await notesPage();
  await choose('daily_template', TEMPLATES.day);
  await setText('daily_folder', 'Journal');
  await setText('periodic_weekly_folder', 'Weeks');
  await setText('periodic_weekly_template', TEMPLATES.week);
  await setText('periodic_monthly_format', '[Month] YYYY-MM');
  await setText('new_note_location_folder', 'Inbox');
  await choose('new_note_location', 'specific');
  click('#close-settings');
  await clickFolder('Bay');
  out.specific = await newNote('Fresh');
  out.daily = await made(() => click('#daily-note'), 'the daily note');
  out.weekly = await made(() => click('#weekly-note'), 'the weekly note');
  out.monthly = await made(() => click('#monthly-note'), 'the monthly note');
  await notesPage();
  await choose('new_note_location', 'root');
  click('#close-settings');
  await clickFolder('Bay');
  out.root = await newNote('Loose');
  await shot('new-notes');
  out.count = await noteCount();
  return out;
}

out.countBefore = await noteCount();
await clickFolder('Bay');
out.root = await newNote('After restart');
// The day's and the week's notes are there: opened again, none made.
click(await wait(() => $('#folder-tree li[data-folder=""]'), 'all notes'));
out.daily = await made(() => click('#daily-note'), 'the daily note');
out.weekly = await made(() => click('#weekly-note'), 'the weekly note');
await notesPage();
out.locationShown = await settled(() => control('new_note_location')?.value, (v) => v === 'root');
await choose('new_note_location', 'current');
click('#close-settings');
await clickFolder('Bay');
out.current = await newNote('Here');
out.count = await noteCount();
await shot('after-restart');
return out;
