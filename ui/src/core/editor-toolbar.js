// The editor's toolbar above the text, and what the editor preferences of
// the toolbar, the slash menu, the key bindings and vim's keys change: the
// toolbar's and the menu's items in their stored order without the hidden
// ones, each action on its chords (stored ones in place of the defaults).
import { button, el } from './dom.js';
import { EDITOR_ACTIONS, arrangedItems, bindingsOf, chordLabel } from './editor-items.js';

export function editorToolbar(ctx, editor) {
  const bar = el('div', { id: 'editor-toolbar', class: 'editor-toolbar', role: 'toolbar', 'aria-label': 'Formatting' });
  const apply = (prefs) => {
    const p = prefs ?? {};
    const bound = bindingsOf(p.keymap);
    editor.setBindings(bound);
    editor.setSlashItems(arrangedItems(EDITOR_ACTIONS, p.editor_slash_order, p.editor_slash_hidden));
    editor.setVim(p.editor_vim_mode === true);
    bar.replaceChildren(...arrangedItems(EDITOR_ACTIONS, p.editor_toolbar_order, p.editor_toolbar_hidden).map((a) => {
      const keys = bound.find((b) => b.id === a.id)?.keys ?? [];
      const title = keys.length ? `${a.label} (${keys.map(chordLabel).join(', ')})` : a.label;
      // The editor keeps its selection: a press does not take the focus.
      const b = button(a.icon, () => editor.runAction(a.id), { 'data-action': a.id, title, 'aria-label': a.label, tabindex: '-1' });
      b.addEventListener('mousedown', (e) => e.preventDefault());
      return b;
    }));
  };
  ctx.state.watch('prefs', apply);
  apply(ctx.state.get('prefs'));
  return bar;
}
