// The calendar: a month of daily notes and event notes. A day opens (or
// starts) its daily note; an event opens its note.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { formatDate } from '../core/text.js';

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

function mount(ctx) {
  const now = new Date();
  let year = now.getFullYear(), month = now.getMonth();
  const title = el('strong', { id: 'calendar-month' });
  const grid = el('div', { id: 'calendar-grid', class: 'calendar', role: 'grid', 'aria-label': 'Month' });
  const agenda = el('ul', { id: 'calendar-events', class: 'list', 'aria-label': 'Events this month' });
  const series = el('input', { type: 'checkbox', id: 'calendar-series' });
  series.addEventListener('change', () => draw());
  const draw = async () => {
    title.textContent = new Date(year, month, 1).toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
    const { folder, format } = ctx.dailySettings ? await ctx.dailySettings() : { folder: '', format: 'YYYY-MM-DD' };
    const notes = ctx.state.get('notes') ?? [];
    const daily = new Map(notes.filter((n) => !folder || n.folder === folder).map((n) => [n.title, n]));
    const cells = monthGrid(year, month);
    let events = [];
    try {
      const last = new Date(year, month + 1, 0).getDate();
      const span = { windowStart: `${year}-${String(month + 1).padStart(2, '0')}-01`, windowEnd: `${year}-${String(month + 1).padStart(2, '0')}-${last}`,
        zone: Intl.DateTimeFormat().resolvedOptions().timeZone || null };
      // Series: every occurrence of repeating events, unbounded; else the
      // month's occurrences, bounded.
      const window = series.checked
        ? await ctx.call('vault-indices', 'vault_indices_calendar_series', span)
        : await ctx.call('vault-indices', 'vault_indices_calendar_range', { ...span, bounded: true });
      events = window?.rows ?? [];
    } catch (e) { if (ctx.state.get('unlocked')) ctx.fail(e); }
    const eventDays = new Set(events.map((r) => String(r.occurrenceDate ?? r.start).slice(0, 10)));
    grid.replaceChildren(...['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su'].map((d) => el('span', { class: 'dow', role: 'columnheader' }, d)),
      ...cells.map((date) => {
        if (!date) return el('span', { class: 'day empty' });
        const iso = formatDate(date);
        const note = daily.get(formatDate(date, format));
        const cell = button(String(date.getDate()), () => ctx.dailyNote(date), {
          class: `day${note ? ' has-note' : ''}${eventDays.has(iso) ? ' has-event' : ''}${iso === formatDate(new Date()) ? ' today' : ''}`,
          'data-date': iso, 'aria-label': `${date.toDateString()}${note ? ', daily note' : ''}${eventDays.has(iso) ? ', events' : ''}`,
        });
        return cell;
      }));
    agenda.replaceChildren(...(events.length ? events.map((r) => {
      const li = el('li', { tabindex: '0' }, el('span', { class: 'muted small' }, `${String(r.start).replace('T', ' ')} `), r.title ?? 'Untitled',
        r.repeat ? el('span', { class: 'badge' }, r.repeat) : null,
        r.conflicts ? el('span', { class: 'badge' }, 'overlaps') : null);
      li.addEventListener('click', () => ctx.openNote(r.noteId));
      return li;
    }) : [el('li', { class: 'muted' }, 'No events this month')]));
  };
  const step = (n) => { month += n; if (month < 0) { month = 11; year--; } if (month > 11) { month = 0; year++; } draw(); };
  ctx.state.watch('notes', draw);
  ctx.state.watch('indexVersion', draw);
  draw();
  return el('div', {}, el('div', { class: 'row small' }, button('‹', () => step(-1), { 'aria-label': 'Previous month', id: 'month-prev' }), title,
    button('›', () => step(1), { 'aria-label': 'Next month', id: 'month-next' })), grid, el('h3', { class: 'small' }, 'Events'),
    el('label', { class: 'check small' }, series, ' Whole series of repeating events'), agenda);
}

registerView({ id: 'calendar', area: 'sidebar', label: 'Calendar', order: 40, mount });
