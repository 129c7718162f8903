// Colour groups made in plain controls: a name, a colour, whether it is in
// force, and the filter of the notes it colours; kept as "color_groups".
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { ITEM_COLOURS } from '../core/item-look.js';
import { groupsOf } from '../core/color-groups.js';
import { nodeEditor, select } from '../core/filter-editor.js';

function mount(ctx) {
  const root = el('div', { id: 'color-groups', class: 'prefs' });
  const note = el('span', { class: 'muted small pref-note', 'aria-live': 'polite' });
  let groups = [];
  let dirty = false;
  const save = async () => {
    try {
      await ctx.setPref('set_color_groups', { groups: groups.map((g) => ({ id: g.id, name: g.name.trim(), color: g.color, enabled: g.enabled, filter: g.filter })) });
      dirty = false;
      note.textContent = 'Saved';
    } catch (e) { note.textContent = ctx.describe(e); ctx.fail(e); }
  };
  const draw = () => {
    const rows = groups.map((g, i) => {
      const on = el('input', { type: 'checkbox', checked: g.enabled, 'data-group-enabled': g.id, 'aria-label': 'In force' });
      on.addEventListener('change', () => { g.enabled = on.checked; dirty = true; });
      const name = el('input', { type: 'text', value: g.name, 'data-group-name': g.id });
      name.addEventListener('input', () => { g.name = name.value; dirty = true; });
      const colour = select(ITEM_COLOURS, g.color, { 'data-group-colour': g.id });
      colour.addEventListener('change', () => { g.color = colour.value; dirty = true; });
      const tree = el('div', { class: 'group-filter' });
      const drawTree = () => tree.replaceChildren(nodeEditor(g.filter, (next) => { g.filter = next; dirty = true; drawTree(); }));
      drawTree();
      return el('li', { 'data-group': g.id, class: 'color-group' },
        el('div', { class: 'row' }, el('label', {}, on, ' In force'), field('Name', name), field('Colour', colour),
          button('Remove', () => { groups.splice(i, 1); dirty = true; draw(); }, { 'data-group-remove': g.id })),
        el('p', { class: 'small' }, 'Notes it colours:'), tree);
    });
    root.replaceChildren(el('h3', {}, 'Colour groups'),
      el('p', { class: 'muted small' }, 'A note takes the colour of the first group in force that takes it in, unless it has a colour of its own.'),
      el('ul', { class: 'list', id: 'color-group-list' }, ...rows),
      el('div', { class: 'row' },
        button('Add a group', () => { groups.push({ id: `group-${Date.now().toString(36)}`, name: '', color: ITEM_COLOURS[0][0], enabled: true, filter: { kind: 'hasTag', tag: '' } }); dirty = true; draw(); }, { id: 'color-group-add' }),
        button('Save groups', save, { id: 'color-groups-save', class: 'primary' })), note);
  };
  const load = (prefs) => {
    if (dirty) return;
    groups = structuredClone(groupsOf(prefs)).map((g) => ({ ...g, name: String(g.name ?? ''), color: String(g.color ?? ''), enabled: g.enabled === true }));
    draw();
  };
  ctx.state.watch('prefs', load);
  load(ctx.state.get('prefs'));
  return root;
}

registerView({ id: 'color-groups', area: 'settings', group: 'appearance', label: 'Colour groups', order: 22, mount });
