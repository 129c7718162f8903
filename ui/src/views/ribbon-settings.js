// The ribbon's entries chosen and ordered in plain controls: each entry
// shown or not and moved up or down, kept as "ribbon_items"; whether the
// ribbon shows at all is the "Show the ribbon" switch beside it.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { RIBBON_ENTRIES, ribbonEntries } from '../core/ribbon.js';

function mount(ctx) {
  const root = el('div', { id: 'ribbon-settings', class: 'prefs' });
  const note = el('span', { class: 'muted small pref-note', 'aria-live': 'polite' });
  const write = async (items) => {
    try { await ctx.setPref('set_ribbon_items', { items }); note.textContent = 'Saved'; } catch (e) { note.textContent = ctx.describe(e); ctx.fail(e); }
  };
  const draw = () => {
    const shown = ribbonEntries(ctx.state.get('prefs')).map((e) => e.id);
    const all = [...shown.map((id) => RIBBON_ENTRIES.find((e) => e.id === id)), ...RIBBON_ENTRIES.filter((e) => !shown.includes(e.id))];
    const visible = ctx.state.get('prefs')?.ribbon_visible !== false;
    // (replaceChildren would show a null as the word "null".)
    root.replaceChildren(el('h3', {}, 'Ribbon'),
      ...(visible ? [] : [el('p', { class: 'muted small' }, 'The ribbon is hidden: turn on “Show the ribbon” to see it.')]),
      el('ul', { class: 'list' }, ...all.map((e) => {
        const on = shown.includes(e.id);
        const box = el('input', { type: 'checkbox', checked: on, 'data-ribbon-shown': e.id, 'aria-label': `Show ${e.label} on the ribbon` });
        box.addEventListener('change', () => write(box.checked ? [...shown, e.id] : shown.filter((id) => id !== e.id)));
        const i = shown.indexOf(e.id);
        const move = (by) => { const next = [...shown]; [next[i], next[i + by]] = [next[i + by], next[i]]; write(next); };
        return el('li', { 'data-ribbon-entry': e.id }, el('label', {}, box, ` ${e.icon} ${e.label}`), el('span', { class: 'spacer' }),
          button('↑', () => move(-1), { disabled: !on || i === 0, 'data-ribbon-up': e.id, 'aria-label': `Move ${e.label} up` }),
          button('↓', () => move(1), { disabled: !on || i === shown.length - 1, 'data-ribbon-down': e.id, 'aria-label': `Move ${e.label} down` }));
      })), note);
  };
  ctx.state.watch('prefs', draw);
  draw();
  return root;
}

registerView({ id: 'ribbon-settings', area: 'settings', group: 'appearance', label: 'Ribbon', order: 21, mount });
