// The ribbon: a strip of buttons down the window's left edge for the
// actions a person reaches for most, its entries those of "ribbon_items"
// in their order (a default set until some are chosen), shown while
// "ribbon_visible" is on.
import { button, el } from './dom.js';

export const RIBBON_ENTRIES = [
  { id: 'new-note', label: 'New note', icon: '+', run: (ctx) => ctx.newNote?.() },
  { id: 'today', label: 'Today’s note', icon: '☀', run: (ctx) => ctx.dailyNote?.() },
  { id: 'search', label: 'Search', icon: '◎', run: (ctx) => ctx.focusSearch?.() },
  { id: 'graph', label: 'Graph', icon: '☍', run: (ctx) => ctx.showSidebar?.('graph') },
  { id: 'home', label: 'Home', icon: '⌂', run: (ctx) => ctx.openHome?.() },
  { id: 'views', label: 'Saved views', icon: '▦', run: (ctx) => ctx.openViews?.() },
  { id: 'tags', label: 'Tags', icon: '#', run: (ctx) => ctx.showSidebar?.('tags') },
  { id: 'calendar', label: 'Calendar', icon: '◷', run: (ctx) => ctx.showSidebar?.('calendar') },
  { id: 'settings', label: 'Settings', icon: '⚙', run: (ctx) => ctx.state.get('openSettings')?.() },
  { id: 'lock', label: 'Lock', icon: '⊠', run: (ctx) => ctx.lock?.() },
];
export const DEFAULT_RIBBON = ['new-note', 'today', 'search', 'graph', 'home', 'views'];

// The entries shown: the stored list's known ids, each once, in its order.
export function ribbonEntries(prefs) {
  const ids = Array.isArray(prefs?.ribbon_items) ? prefs.ribbon_items : DEFAULT_RIBBON;
  const seen = new Set();
  return ids.filter((id) => !seen.has(id) && seen.add(id)).map((id) => RIBBON_ENTRIES.find((e) => e.id === id)).filter(Boolean);
}

export function ribbon(ctx, workspace) {
  const strip = el('nav', { id: 'ribbon', class: 'ribbon', 'aria-label': 'Ribbon' });
  const apply = (prefs) => {
    const on = prefs?.ribbon_visible !== false;
    workspace.classList.toggle('no-ribbon', !on);
    strip.setAttribute('aria-hidden', String(!on));
    strip.replaceChildren(...(on ? ribbonEntries(prefs) : []).map((e) => button(e.icon, () => e.run(ctx), { 'data-ribbon': e.id, title: e.label, 'aria-label': e.label })));
  };
  ctx.state.watch('prefs', apply);
  apply(ctx.state.get('prefs'));
  return strip;
}
