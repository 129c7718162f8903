// Dates and times as the vault's preferences show them: in "timezone" (a
// zone name; this device's zone when none is stored or the name is not a
// zone), in "date_format" and "time_format" (patterns of the tokens below;
// the desktop's own forms when none is stored). Every date the page shows
// is made here, most as a <time> element, so that a changed preference
// rewrites all of them at once.
//
// Tokens: YYYY YY (year), MMMM MMM MM M (month: name, short name, two
// digits, number), DD D (day), dddd ddd (weekday), HH H (hour, 0-23),
// hh h (hour, 1-12), mm (minute), ss (second), A a (AM/PM, am/pm); text
// in [brackets] is shown as it is.

const TOKENS = /\[([^\]]*)\]|YYYY|YY|MMMM|MMM|MM|M|DD|D|dddd|ddd|HH|H|hh|h|mm|ss|A|a/g;

const zoneCache = new Map();
// Whether the date library knows `name` as a time zone.
export function knownZone(name) {
  if (typeof name !== 'string' || name.trim() === '') return false;
  if (!zoneCache.has(name)) {
    let ok = true;
    try { new Intl.DateTimeFormat('en-US', { timeZone: name }); } catch { ok = false; }
    zoneCache.set(name, ok);
  }
  return zoneCache.get(name);
}

// The settings of the stored preferences: zone undefined means this device's.
export function dateSettings(prefs) {
  const text = (v) => (typeof v === 'string' && v.trim() !== '' ? v : null);
  return { zone: knownZone(prefs?.timezone) ? prefs.timezone : undefined, date: text(prefs?.date_format), time: text(prefs?.time_format) };
}

// The zone the page shows times in.
export function shownZone(settings) {
  return settings.zone ?? Intl.DateTimeFormat().resolvedOptions().timeZone ?? 'UTC';
}

// The wall-clock parts of an instant (milliseconds) in a zone.
export function partsIn(ms, zone) {
  const f = new Intl.DateTimeFormat('en-US', {
    timeZone: zone, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric',
    hour: 'numeric', minute: 'numeric', second: 'numeric', weekday: 'short',
  });
  const p = {};
  for (const { type, value } of f.formatToParts(new Date(ms))) p[type] = value;
  const days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  return { year: Number(p.year), month: Number(p.month), day: Number(p.day), hour: Number(p.hour) % 24,
    minute: Number(p.minute), second: Number(p.second), weekday: days.indexOf(p.weekday) };
}

const names = (style, key) => {
  const f = new Intl.DateTimeFormat(undefined, { timeZone: 'UTC', [key]: style });
  return key === 'month'
    ? Array.from({ length: 12 }, (_, i) => f.format(Date.UTC(2001, i, 1)))
    : Array.from({ length: 7 }, (_, i) => f.format(Date.UTC(2001, 0, 7 + i)));  // 7 Jan 2001 was a Sunday
};
let nameCache = null;
const nameTable = () => (nameCache ??= { MMMM: names('long', 'month'), MMM: names('short', 'month'), dddd: names('long', 'weekday'), ddd: names('short', 'weekday') });

// `pattern` filled from wall-clock parts (partsIn's form; time parts may be absent).
export function formatParts(pattern, p) {
  const pad = (n) => String(n ?? 0).padStart(2, '0');
  const h12 = ((p.hour ?? 0) % 12) || 12;
  return pattern.replace(TOKENS, (t, literal) => {
    if (literal !== undefined) return literal;
    switch (t) {
      case 'YYYY': return String(p.year).padStart(4, '0');
      case 'YY': return pad(p.year % 100);
      case 'MMMM': case 'MMM': return nameTable()[t][p.month - 1] ?? '';
      case 'MM': return pad(p.month);
      case 'M': return String(p.month);
      case 'DD': return pad(p.day);
      case 'D': return String(p.day);
      case 'dddd': case 'ddd': return nameTable()[t][p.weekday] ?? '';
      case 'HH': return pad(p.hour);
      case 'H': return String(p.hour ?? 0);
      case 'hh': return pad(h12);
      case 'h': return String(h12);
      case 'mm': return pad(p.minute);
      case 'ss': return pad(p.second);
      case 'A': return (p.hour ?? 0) < 12 ? 'AM' : 'PM';
      default: return (p.hour ?? 0) < 12 ? 'am' : 'pm';
    }
  });
}

let current = dateSettings(null);
export const currentSettings = () => current;

// An instant's date, time, or both, as the settings show them.
export function showDate(ms, settings = current) {
  return settings.date ? formatParts(settings.date, partsIn(ms, shownZone(settings)))
    : new Date(ms).toLocaleDateString(undefined, { timeZone: shownZone(settings) });
}
export function showTime(ms, settings = current) {
  return settings.time ? formatParts(settings.time, partsIn(ms, shownZone(settings)))
    : new Date(ms).toLocaleTimeString(undefined, { timeZone: shownZone(settings) });
}
export function showDateTime(ms, settings = current) {
  return `${showDate(ms, settings)} ${showTime(ms, settings)}`;
}

// A calendar day (no instant, no zone: a day of a note or an all-day
// event) in the date format; `day` is {year, month (1-12), day}.
export function showDay(day, settings = current) {
  const weekday = new Date(Date.UTC(day.year, day.month - 1, day.day)).getUTCDay();
  return settings.date ? formatParts(settings.date, { ...day, weekday })
    : new Date(Date.UTC(day.year, day.month - 1, day.day)).toLocaleDateString(undefined, { timeZone: 'UTC' });
}

// A wall-clock time of day ("HH:MM") in the time format.
export function showClock(hhmm, settings = current) {
  const m = /^(\d{1,2}):(\d{2})/.exec(String(hhmm ?? ''));
  if (!m) return String(hhmm ?? '');
  const p = { hour: Number(m[1]), minute: Number(m[2]), second: 0 };
  return settings.time ? formatParts(settings.time, p)
    : new Date(Date.UTC(2001, 0, 1, p.hour, p.minute)).toLocaleTimeString(undefined, { timeZone: 'UTC', hour: 'numeric', minute: '2-digit' });
}

// Today's date in the shown zone: {year, month (1-12), day}.
export function today(settings = current, now = Date.now()) {
  const p = partsIn(now, shownZone(settings));
  return { year: p.year, month: p.month, day: p.day };
}

// Today in the shown zone as a Date whose own (this device's) fields name
// that day, at its midnight here: what the daily and periodic notes and the
// calendar's cells read their names from.
export function todayDate(settings = current, now = Date.now()) {
  const t = today(settings, now);
  return new Date(t.year, t.month - 1, t.day);
}

const SHOW = { date: showDate, time: showTime, datetime: showDateTime };

// A <time> element for an instant (milliseconds); kept current by installDates.
export function timeNode(ms, kind = 'datetime', attrs = {}) {
  const node = document.createElement('time');
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (!Number.isFinite(ms)) { node.textContent = '\u2014'; return node; }
  node.dateTime = new Date(ms).toISOString();
  node.dataset.instant = String(ms);
  node.dataset.show = kind;
  node.textContent = SHOW[kind](ms);
  return node;
}

// A <time> element for a calendar day written "YYYY-MM-DD" (with any
// rest, such as a time of day, shown after it as written); other text is
// shown as it is.
export function dayNode(text, attrs = {}) {
  const node = document.createElement('time');
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(text ?? ''));
  if (!m) { node.textContent = String(text ?? ''); return node; }
  node.dateTime = m[0];
  node.dataset.day = m[0];
  node.dataset.rest = String(text).slice(m[0].length);
  node.textContent = dayText(node);
  return node;
}
function dayText(node) {
  const [year, month, day] = node.dataset.day.split('-').map(Number);
  const rest = node.dataset.rest ?? '';
  const clock = /^[T ](\d{2}:\d{2})(?::\d{2})?$/.exec(rest);
  return showDay({ year, month, day }) + (clock ? ` ${showClock(clock[1])}` : rest);
}

export function rewriteTimes(root = document) {
  for (const node of root.querySelectorAll('time[data-instant]')) {
    node.textContent = (SHOW[node.dataset.show] ?? showDateTime)(Number(node.dataset.instant));
  }
  for (const node of root.querySelectorAll('time[data-day]')) node.textContent = dayText(node);
}

// Follows the stored preferences; views that draw dates of their own
// (the calendar) watch "dateSettings" in the shared state.
export function installDates(ctx) {
  const apply = (prefs) => {
    const next = dateSettings(prefs);
    if (next.zone === current.zone && next.date === current.date && next.time === current.time) return;
    current = next;
    rewriteTimes();
    ctx.state.set('dateSettings', next);
  };
  ctx.state.watch('prefs', apply);
  apply(ctx.state.get('prefs'));
}
