// Today's and this week's notes made from the notes page, and the day the
// calendar marks as today, while the stored time zone is far from the
// desktop's own.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => noteItem('Quay'), 'the notes listed');
// The note the window opened after `action`: its title.
const made = async (action, what) => {
  const was = $('#note-title').textContent;
  action();
  await wait(() => $('#note-title').textContent !== was && editorText().startsWith('---'), what);
  return $('#note-title').textContent;
};
out.daily = await made(() => click('#daily-note'), 'the daily note');
out.weekly = await made(() => click('#weekly-note'), 'the weekly note');
click('#tab-calendar');
out.calendarToday = (await wait(() => $('#calendar-grid .day.today'), 'today marked in the calendar')).dataset.date;
await shot('today');
return out;
