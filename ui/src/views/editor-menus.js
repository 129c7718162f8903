// The editor's toolbar and slash menu arranged (each item shown or hidden,
// moved up or down) and the keys of their actions, in plain controls.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { EDITOR_ACTIONS, arrangedItems, bindingsOf, chordFromText, chordLabel, movedIds } from '../core/editor-items.js';

const MENUS = [
  { id: 'toolbar', label: 'Toolbar', order: 'editor_toolbar_order', hidden: 'editor_toolbar_hidden', setOrder: 'set_editor_toolbar_order', setHidden: 'set_editor_toolbar_hidden' },
  { id: 'slash', label: 'Slash menu (type / in a note)', order: 'editor_slash_order', hidden: 'editor_slash_hidden', setOrder: 'set_editor_slash_order', setHidden: 'set_editor_slash_hidden' },
];

function mount(ctx) {
  const root = el('div', { id: 'editor-menus', class: 'prefs' });
  const note = el('span', { class: 'muted small pref-note', 'aria-live': 'polite' });
  const write = async (setter, args) => {
    try { await ctx.setPref(setter, args); note.textContent = 'Saved'; } catch (e) { note.textContent = ctx.describe(e); ctx.fail(e); }
  };
  const draw = () => {
    const p = ctx.state.get('prefs') ?? {};
    const menus = MENUS.map((m) => {
      const hidden = Array.isArray(p[m.hidden]) ? p[m.hidden] : [];
      const items = arrangedItems(EDITOR_ACTIONS, p[m.order], []);
      return el('div', { class: 'pref', 'data-menu': m.id }, el('h3', {}, m.label), el('ul', { class: 'list' }, ...items.map((a, i) => {
        const shown = el('input', { type: 'checkbox', checked: !hidden.includes(a.id), 'data-shown': a.id, 'aria-label': `Show ${a.label}` });
        shown.addEventListener('change', () => write(m.setHidden, { items: shown.checked ? hidden.filter((h) => h !== a.id) : [...hidden, a.id] }));
        return el('li', { 'data-item': a.id }, el('label', {}, shown, ` ${a.label}`), el('span', { class: 'spacer' }),
          button('↑', () => write(m.setOrder, { order: movedIds(EDITOR_ACTIONS, p[m.order], a.id, -1) }), { disabled: i === 0, 'data-up': a.id, 'aria-label': `Move ${a.label} up` }),
          button('↓', () => write(m.setOrder, { order: movedIds(EDITOR_ACTIONS, p[m.order], a.id, 1) }), { disabled: i === items.length - 1, 'data-down': a.id, 'aria-label': `Move ${a.label} down` }));
      })));
    });
    const bound = bindingsOf(p.keymap);
    const keys = el('table', { id: 'editor-keys' }, el('tbody', {}, ...EDITOR_ACTIONS.map((a) => {
      const input = el('input', { type: 'text', value: bound.find((b) => b.id === a.id).keys.map(chordLabel).join(', '), 'data-keys': a.id, 'aria-label': `Keys for ${a.label}`, placeholder: 'no key' });
      input.addEventListener('change', () => {
        const chords = input.value.split(',').map((c) => c.trim()).filter(Boolean).map(chordFromText);
        if (chords.some((c) => !c)) { note.textContent = `“${input.value}” is not a key such as Ctrl+Shift+B.`; return; }
        write('set_keymap_binding', { commandId: a.id, chords });
      });
      const custom = Array.isArray(p.keymap?.[a.id]);
      return el('tr', {}, el('th', { scope: 'row' }, a.label), el('td', {}, input),
        el('td', {}, custom ? button('Default keys', () => write('set_keymap_binding', { commandId: a.id, chords: null }), { 'data-reset': a.id }) : null));
    })));
    root.replaceChildren(...menus, el('h3', {}, 'Keys of the formatting actions'),
      el('p', { class: 'muted small' }, 'Several keys are separated by commas; an empty field leaves the action without a key.'), keys, note);
  };
  ctx.state.watch('prefs', draw);
  draw();
  return root;
}

registerView({ id: 'editor-menus', area: 'settings', group: 'editor', label: 'Toolbar, slash menu and keys', order: 31, mount });
