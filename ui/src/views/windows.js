// The notes open in windows of their own: a top-bar button while there are
// some, listing each window's note with its place and size on the screen
// (the host's snapshot), and bringing one to the front.
import { registerView } from '../core/registry.js';
import { button, el, modal } from '../core/dom.js';

export function describeGeometry(g) {
  const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : '?');
  return g ? `${n(g.width)}×${n(g.height)} at ${n(g.x)}, ${n(g.y)}` : '';
}

function mount(ctx) {
  if (ctx.state.get('detached')) return el('span', { hidden: true });
  const open = button('Windows', () => showList(), { id: 'note-windows', hidden: true, title: 'Notes open in their own windows' });
  const showList = async () => {
    const entries = (await ctx.attempt('detached-window', 'detached_window_snapshot', {})) ?? [];
    const notes = ctx.state.get('notes') ?? [];
    await modal('Note windows', (close) => el('div', {},
      el('ul', { id: 'note-window-list', class: 'list' }, ...(entries.length ? entries.map((e) => el('li', { 'data-note': e.noteId },
        el('strong', {}, notes.find((n) => n.id === e.noteId)?.title || 'Untitled'), ' ',
        el('span', { class: 'muted small' }, describeGeometry(e.geometry)), ' ',
        button('Show', async () => {
          close();
          await ctx.attempt('detached-window', 'detached_window_open', { noteId: e.noteId });
        }, { 'data-action': 'show-window' })))
        : [el('li', { class: 'muted' }, 'No note is open in a window of its own.')])),
      el('div', { class: 'row' }, button('Close', () => close(), { id: 'close-note-windows' }))));
  };
  const update = (set) => {
    const count = set?.size ?? 0;
    open.hidden = count === 0;
    open.textContent = `Windows (${count})`;
  };
  ctx.state.watch('detachedNotes', update);
  update(ctx.state.get('detachedNotes'));
  return open;
}

registerView({ id: 'note-windows', area: 'toolbar', label: 'Note windows', order: 70, mount });
