// The side panels in plain controls: which tabs each shows and in what
// order, and how wide each panel is. The workspace follows at once
// (core/layout-prefs.js).
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { panelLayout } from '../core/layout-prefs.js';

const SIDES = [
  { side: 'left', title: 'Left panel', hidden: ['hidden_bar_items', 'set_hidden_bar_items', 'items'], order: ['bar_items_order', 'set_bar_items_order', 'order'] },
  { side: 'right', title: 'Right panel', hidden: ['right_panel_hidden_tabs', 'set_right_panel_hidden_tabs', 'items'], order: ['right_panel_tab_order', 'set_right_panel_tab_order', 'order'] },
];

// The tabs in the stored order (others after, as they are).
export function ordered(ids, order) {
  const rank = (id) => { const k = order.indexOf(id); return k < 0 ? order.length + ids.indexOf(id) : k; };
  return [...ids].sort((a, b) => rank(a) - rank(b));
}

function mount(ctx) {
  const root = el('div', { id: 'panels-settings' });
  const write = async (setter, args) => { try { await ctx.setPref(setter, args); } catch (e) { ctx.fail(e); } };
  const draw = (prefs) => {
    if (!prefs || !ctx.panelTabs) return;
    const layout = panelLayout(prefs.editor_layout);
    root.replaceChildren(...SIDES.map(({ side, title, hidden, order }) => {
      const labels = new Map(ctx.panelTabs[side]);
      const hiddenNow = Array.isArray(prefs[hidden[0]]) ? prefs[hidden[0]] : [];
      const ids = ordered([...labels.keys()], Array.isArray(prefs[order[0]]) ? prefs[order[0]] : []);
      const move = (i, by) => {
        const next = [...ids];
        [next[i], next[i + by]] = [next[i + by], next[i]];
        write(order[1], { [order[2]]: next });
      };
      const width = el('input', { type: 'number', min: '120', max: '900', step: '8', value: String(layout[side]), 'data-panel-width': side });
      width.addEventListener('change', () => ctx.setPanelWidths?.(side === 'left' ? Number(width.value) : undefined, side === 'right' ? Number(width.value) : undefined));
      return el('section', { 'data-panel': side }, el('h4', {}, title), field('Width in pixels', width),
        el('ul', { class: 'list' }, ...ids.map((id, i) => {
          const shown = el('input', { type: 'checkbox', 'data-tab-shown': id, checked: !hiddenNow.includes(id) });
          shown.addEventListener('change', () => write(hidden[1], { [hidden[2]]: shown.checked ? hiddenNow.filter((x) => x !== id) : [...hiddenNow, id] }));
          return el('li', { class: 'task-row' }, el('label', { class: 'check' }, shown, ` ${labels.get(id)}`), el('span', { class: 'spacer' }),
            button('Up', () => move(i, -1), { disabled: i === 0, 'data-tab-up': id, 'aria-label': `Move ${labels.get(id)} up` }),
            button('Down', () => move(i, 1), { disabled: i === ids.length - 1, 'data-tab-down': id, 'aria-label': `Move ${labels.get(id)} down` }));
        })));
    }));
  };
  ctx.state.watch('prefs', draw);
  draw(ctx.state.get('prefs'));
  return root;
}

registerView({ id: 'panels', area: 'settings', group: 'appearance', label: 'Side panels', order: 30, mount });
