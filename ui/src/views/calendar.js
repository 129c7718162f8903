// The calendar: a month of daily notes and event notes. A day opens (or
// starts) its daily note; an event opens its note. Its calendars are
// coloured, hidden, ordered and zoned by the vault's calendar settings,
// its dates and times shown as the date preferences say.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { formatDate } from '../core/text.js';
import { currentSettings, dayNode, partsIn, showClock, showDay, shownZone, timeNode, today } from '../core/dates.js';
import { calendarSettings, offsetWords } from '../core/calendar-settings.js';

export function monthGrid(year, month) {
  const first = new Date(year, month, 1);
  const lead = (first.getDay() + 6) % 7;  // weeks start on Monday
  const days = new Date(year, month + 1, 0).getDate();
  const cells = [];
  for (let i = 0; i < lead; i++) cells.push(null);
  for (let d = 1; d <= days; d++) cells.push(new Date(year, month, d));
  while (cells.length % 7) cells.push(null);
  return cells;
}

const isoOf = (d) => `${String(d.year).padStart(4, '0')}-${String(d.month).padStart(2, '0')}-${String(d.day).padStart(2, '0')}`;

// The day a row falls on in the shown zone: a timed one by its instant,
// an all-day one by its date.
function rowDay(r, zone) {
  if (Number.isFinite(r.startUtc) && !r.allDay) return isoOf(partsIn(r.startUtc, zone));
  return String(r.occurrenceDate ?? r.start).slice(0, 10);
}

function reminderBadge(r, look, anchor) {
  const offset = r.remind ?? look?.reminder ?? null;
  if (!offset) return null;
  const at = r.allDay && anchor ? `, at ${showClock(anchor)}` : '';
  return el('span', { class: 'badge', 'data-role': 'reminder' }, `reminder ${offsetWords(offset)} before${at}`);
}

function mount(ctx) {
  const now = today(currentSettings());
  let year = now.year, month = now.month - 1;
  const title = el('strong', { id: 'calendar-month' });
  const grid = el('div', { id: 'calendar-grid', class: 'calendar', role: 'grid', 'aria-label': 'Month' });
  const agenda = el('ul', { id: 'calendar-events', class: 'list', 'aria-label': 'Events this month' });
  const legend = el('ul', { id: 'calendar-list', class: 'list calendar-list', 'aria-label': 'Calendars' });
  const series = el('input', { type: 'checkbox', id: 'calendar-series' });
  series.addEventListener('change', () => draw());
  let drawn = 0;
  const draw = async () => {
    const mine = ++drawn;
    const dates = currentSettings();
    const zone = shownZone(dates);
    const cal = calendarSettings(ctx.state.get('prefs'));
    title.textContent = new Intl.DateTimeFormat(undefined, { month: 'long', year: 'numeric', timeZone: 'UTC' }).format(Date.UTC(year, month, 1));
    const { folder, format } = ctx.dailySettings ? await ctx.dailySettings() : { folder: '', format: 'YYYY-MM-DD' };
    const notes = ctx.state.get('notes') ?? [];
    const daily = new Map(notes.filter((n) => !folder || n.folder === folder).map((n) => [n.title, n]));
    const cells = monthGrid(year, month);
    let rows = [];
    try {
      const last = new Date(year, month + 1, 0).getDate();
      const span = { windowStart: `${year}-${String(month + 1).padStart(2, '0')}-01`, windowEnd: `${year}-${String(month + 1).padStart(2, '0')}-${last}`, zone };
      // Series: every occurrence of repeating events, unbounded; else the
      // month's occurrences, bounded.
      const ask = (legacyZone) => (series.checked
        ? ctx.call('vault-indices', 'vault_indices_calendar_series', { ...span, legacyZone })
        : ctx.call('vault-indices', 'vault_indices_calendar_range', { ...span, legacyZone, bounded: true }));
      rows = (await ask(cal.defaultZone))?.rows ?? [];
      // A calendar with a zone of its own reads its events that name none in it.
      const zones = [...new Set(cal.calendars(rows).map((c) => c.zone).filter((z) => z && z !== cal.defaultZone))];
      for (const z of zones) {
        const ids = new Set(cal.calendars(rows).filter((c) => c.zone === z).map((c) => c.id));
        const theirs = ((await ask(z))?.rows ?? []).filter((r) => ids.has(cal.calendarOf(r)));
        rows = [...rows.filter((r) => !ids.has(cal.calendarOf(r))), ...theirs];
      }
      rows.sort((a, b) => (a.startUtc ?? 0) - (b.startUtc ?? 0) || String(a.start).localeCompare(String(b.start)));
    } catch (e) { if (ctx.state.get('unlocked')) ctx.fail(e); }
    if (mine !== drawn) return;
    const calendars = cal.calendars(rows);
    const lookOf = new Map(calendars.map((c) => [c.id, c]));
    const events = rows.filter((r) => !lookOf.get(cal.calendarOf(r))?.hidden);
    const eventDays = new Set(events.map((r) => rowDay(r, zone)));
    const todayIso = isoOf(today(dates));
    grid.replaceChildren(...['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su'].map((d) => el('span', { class: 'dow', role: 'columnheader' }, d)),
      ...cells.map((date) => {
        if (!date) return el('span', { class: 'day empty' });
        const iso = formatDate(date);
        const note = daily.get(formatDate(date, format));
        const shown = showDay({ year: date.getFullYear(), month: date.getMonth() + 1, day: date.getDate() }, dates);
        return button(String(date.getDate()), () => ctx.dailyNote(date), {
          class: `day${note ? ' has-note' : ''}${eventDays.has(iso) ? ' has-event' : ''}${iso === todayIso ? ' today' : ''}`,
          'data-date': iso, 'aria-label': `${shown}${note ? ', daily note' : ''}${eventDays.has(iso) ? ', events' : ''}`,
        });
      }));
    legend.replaceChildren(...calendars.map((c) => el('li', { 'data-calendar': c.id, class: c.hidden ? 'muted' : '', style: c.colour ? `--calendar-colour: ${c.colour}` : null },
      el('span', { class: 'calendar-swatch' }), c.id, c.hidden ? el('span', { class: 'badge' }, 'hidden') : null)));
    legend.hidden = calendars.length === 0;
    agenda.replaceChildren(...(events.length ? events.map((r) => {
      const calendar = cal.calendarOf(r);
      const look = lookOf.get(calendar);
      const when = Number.isFinite(r.startUtc) && !r.allDay ? timeNode(r.startUtc, 'datetime') : dayNode(r.start);
      when.classList.add('muted', 'small');
      const li = el('li', { tabindex: '0', 'data-calendar': calendar ?? '', class: look?.colour ? 'coloured' : '', style: look?.colour ? `--calendar-colour: ${look.colour}` : null },
        when, ' ', r.title ?? 'Untitled',
        calendar ? el('span', { class: 'badge', 'data-role': 'calendar' }, calendar) : null,
        r.repeat ? el('span', { class: 'badge' }, r.repeat) : null,
        r.conflicts ? el('span', { class: 'badge' }, 'overlaps') : null,
        reminderBadge(r, look, cal.anchor));
      li.addEventListener('click', () => ctx.openNote(r.noteId));
      return li;
    }) : [el('li', { class: 'muted' }, 'No events this month')]));
  };
  const step = (n) => { month += n; if (month < 0) { month = 11; year--; } if (month > 11) { month = 0; year++; } draw(); };
  ctx.state.watch('notes', draw);
  ctx.state.watch('indexVersion', draw);
  ctx.state.watch('prefs', draw);
  ctx.state.watch('dateSettings', draw);
  draw();
  return el('div', {}, el('div', { class: 'row small' }, button('‹', () => step(-1), { 'aria-label': 'Previous month', id: 'month-prev' }), title,
    button('›', () => step(1), { 'aria-label': 'Next month', id: 'month-next' })), grid, legend, el('h3', { class: 'small' }, 'Events'),
    el('label', { class: 'check small' }, series, ' Whole series of repeating events'), agenda);
}

registerView({ id: 'calendar', area: 'sidebar', label: 'Calendar', order: 40, mount });
