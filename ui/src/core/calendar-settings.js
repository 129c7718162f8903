// What the vault's calendar settings ("calendar_settings": setting text →
// value text) change in the calendar: the calendar of events that name
// none ("default_calendar"), the zone of events that name none
// ("default_timezone", or a calendar's "calendars.<id>.timezone"), each
// calendar's colour, whether it is hidden, its place in the list, its
// reminder for events that set none, and the time of day at which an
// all-day event's reminder falls ("day_reminder_anchor"). With
// "calendar_model_version" 1 only the per-calendar records
// ("calendars.<id>.<field>") count; before it, the by-name "colours." and
// "hidden." entries do, the records filling what they leave open.
import { ITEM_COLOURS } from './item-look.js';
import { knownZone } from './dates.js';

const map = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

// A colour identifier ("red", "blue-500") as a colour the page shows: the
// family before the first "-", one of the item colours; else null.
export function calendarColour(id) {
  if (typeof id !== 'string') return null;
  const family = id.split('-')[0];
  const found = ITEM_COLOURS.find(([, name]) => name.toLowerCase() === family);
  return found ? found[0] : null;
}

// The calendars the settings name, by id.
function namedCalendars(settings) {
  const names = new Set();
  for (const key of Object.keys(settings)) {
    if (key.startsWith('colours.')) names.add(key.slice('colours.'.length));
    else if (key.startsWith('hidden.')) names.add(key.slice('hidden.'.length));
    else if (key.startsWith('calendars.')) {
      const rest = key.slice('calendars.'.length);
      const dot = rest.lastIndexOf('.');
      if (dot > 0) names.add(rest.slice(0, dot));
    }
  }
  return names;
}

export function calendarSettings(prefs) {
  const s = map(prefs?.calendar_settings);
  const text = (v) => (typeof v === 'string' && v !== '' ? v : null);
  const modelOne = s.calendar_model_version === '1';
  const field = (id, name) => text(s[`calendars.${id}.${name}`]);
  const byName = (prefix, id) => (modelOne ? null : text(s[`${prefix}${id}`]));
  const defaultCalendar = text(s.default_calendar);
  const defaultZone = knownZone(s.default_timezone) ? s.default_timezone : null;
  const anchor = /^([01]\d|2[0-3]):[0-5]\d$/.test(s.day_reminder_anchor ?? '') ? s.day_reminder_anchor : null;
  const order = (id) => {
    const n = Number.parseInt(field(id, 'order') ?? '', 10);
    return Number.isFinite(n) ? n : null;
  };
  const look = (id) => {
    const colourId = byName('colours.', id) ?? field(id, 'colour');
    const zone = field(id, 'timezone');
    return {
      id,
      colour: calendarColour(colourId),
      hidden: (byName('hidden.', id) ?? field(id, 'hidden')) === '1',
      order: order(id),
      zone: knownZone(zone) ? zone : null,
      reminder: field(id, 'default_reminders'),
    };
  };
  return {
    defaultCalendar, defaultZone, anchor,
    calendarOf: (row) => row.calendar ?? defaultCalendar,
    look,
    // The calendars of `rows` and of the settings, in their order: those
    // with an order first, by it, then the rest by name.
    calendars(rows) {
      const ids = namedCalendars(s);
      if (defaultCalendar) ids.add(defaultCalendar);
      for (const r of rows) { const c = r.calendar ?? defaultCalendar; if (c) ids.add(c); }
      return [...ids].map(look).sort((a, b) => {
        if (a.order !== null && b.order !== null && a.order !== b.order) return a.order - b.order;
        if ((a.order === null) !== (b.order === null)) return a.order === null ? 1 : -1;
        return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
      });
    },
  };
}

// "15m" → "15 minutes"; "2H" → "2 hours"; "1d" → "1 day".
export function offsetWords(offset) {
  const m = /^(\d+)([dhm])$/i.exec(String(offset ?? ''));
  if (!m) return String(offset ?? '');
  const n = Number(m[1]);
  const unit = { d: 'day', h: 'hour', m: 'minute' }[m[2].toLowerCase()];
  return `${n} ${unit}${n === 1 ? '' : 's'}`;
}
