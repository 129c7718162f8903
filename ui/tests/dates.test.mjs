import assert from 'node:assert/strict';
import { test } from 'node:test';

import { dateSettings, formatParts, knownZone, partsIn, showDateTime, showDay, today, todayDate } from '../src/core/dates.js';
import { formatDate } from '../src/core/text.js';
import { calendarColour, calendarSettings, offsetWords } from '../src/core/calendar-settings.js';

test('a pattern is filled token by token, bracketed text kept as written', () => {
  const p = { year: 2027, month: 3, day: 4, hour: 19, minute: 5, second: 9, weekday: 4 };
  const cases = [
    ['YYYY-MM-DD', '2027-03-04'], ['DD.MM.YYYY', '04.03.2027'], ['D/M/YY', '4/3/27'], ['HH:mm:ss', '19:05:09'],
    ['h:mm A', '7:05 PM'], ['hh:mm a', '07:05 pm'], ['[at] HH[h]', 'at 19h'], ['YYYY [YYYY]', '2027 YYYY'],
  ];
  for (const [pattern, want] of cases) assert.equal(formatParts(pattern, p), want, pattern);
  assert.equal(formatParts('h A', { ...p, hour: 0 }), '12 AM');
  assert.equal(formatParts('h A', { ...p, hour: 12 }), '12 PM');
});

test('the stored zone is used when the date library knows it, else this device\u2019s', () => {
  assert.equal(knownZone('Asia/Tokyo'), true);
  assert.equal(knownZone('Not/AZone'), false);
  assert.equal(knownZone(''), false);
  assert.equal(dateSettings({ timezone: 'Not/AZone' }).zone, undefined);
  const tokyo = dateSettings({ timezone: 'Asia/Tokyo', date_format: 'DD.MM.YYYY', time_format: 'HH:mm' });
  // 2027-03-04 10:00 UTC is 19:00 in Tokyo.
  assert.equal(showDateTime(Date.UTC(2027, 2, 4, 10, 0), tokyo), '04.03.2027 19:00');
  assert.deepEqual(partsIn(Date.UTC(2027, 2, 4, 20, 0), 'Asia/Kolkata'), { year: 2027, month: 3, day: 5, hour: 1, minute: 30, second: 0, weekday: 5 });
  assert.deepEqual(today(tokyo, Date.UTC(2027, 11, 31, 16, 0)), { year: 2028, month: 1, day: 1 });
  assert.equal(showDay({ year: 2027, month: 3, day: 4 }, tokyo), '04.03.2027');
});

test('today\u2019s daily, weekly and monthly notes are named by the day in the shown zone, whatever this device\u2019s', () => {
  const was = process.env.TZ;
  const tokyo = dateSettings({ timezone: 'Asia/Tokyo' });
  const samoa = dateSettings({ timezone: 'Pacific/Pago_Pago' });
  // 2027-12-31 16:00 UTC: 2028-01-01 01:00 in Tokyo (a Saturday, in ISO week 2027-W52), 05:00 the day before in Pago Pago.
  const at = Date.UTC(2027, 11, 31, 16, 0);
  try {
    for (const zone of ['UTC', 'Pacific/Pago_Pago', 'Asia/Tokyo', 'America/Santiago']) {
      process.env.TZ = zone;
      const names = (settings) => ['YYYY-MM-DD', 'GGGG-[W]WW', 'YYYY-MM'].map((f) => formatDate(todayDate(settings, at), f));
      assert.deepEqual(names(tokyo), ['2028-01-01', '2027-W52', '2028-01'], zone);
      assert.deepEqual(names(samoa), ['2027-12-31', '2027-W52', '2027-12'], zone);
      assert.deepEqual(today(tokyo, at), { year: 2028, month: 1, day: 1 });
    }
  } finally {
    if (was === undefined) delete process.env.TZ; else process.env.TZ = was;
  }
});

test('calendar settings: colours, hiding, order, zones and the settings model', () => {
  const cal = (s) => calendarSettings({ calendar_settings: s });
  const c = cal({ 'colours.Work': 'blue-500', 'hidden.Home': '1', 'calendars.Work.order': '2', 'calendars.Ferry.order': '-1',
    'calendars.Ferry.timezone': 'Asia/Kolkata', 'calendars.a.b.colour': 'green', default_calendar: 'Ferry', default_timezone: 'Nowhere/Land' });
  assert.deepEqual(c.calendars([{ calendar: 'Zed' }, { calendar: null }]).map((x) => x.id), ['Ferry', 'Work', 'Home', 'Zed', 'a.b']);
  assert.equal(c.look('Work').colour, '#3b7dd8');
  assert.equal(c.look('a.b').colour, '#3a9a48');
  assert.equal(c.look('Home').hidden, true);
  assert.equal(c.look('Ferry').zone, 'Asia/Kolkata');
  assert.equal(c.defaultZone, null);
  assert.equal(c.calendarOf({ calendar: null }), 'Ferry');
  const one = cal({ calendar_model_version: '1', 'colours.Work': 'blue', 'hidden.Home': '1', 'calendars.Work.colour': 'red' });
  assert.equal(one.look('Work').colour, '#d64545');
  assert.equal(one.look('Home').hidden, false);
  assert.equal(calendarColour('teal'), null);
  assert.deepEqual(['15m', '1d', '2H', '10x'].map(offsetWords), ['15 minutes', '1 day', '2 hours', '10x']);
});
