// The workspace of a vault kept across starts: the open note, the tab of
// the navigation panel and the window's size are staged as the vault's
// workspace descriptor (saved when the program exits), and put back at the
// next unlock.
import { registerView } from '../core/registry.js';
import { el } from '../core/dom.js';

export function descriptorOf(noteId, size = null, leftTab = null) {
  const d = { version: 1, openNote: noteId ?? null };
  if (size) d.window = { width: size.width, height: size.height };
  if (leftTab) d.leftTab = leftTab;
  return JSON.stringify(d);
}

export function leftTabOf(text) {
  try {
    const t = JSON.parse(text)?.leftTab;
    return typeof t === 'string' && /^[a-z0-9-]+$/.test(t) ? t : null;
  } catch { return null; }
}

const shownLeftTab = () => document.querySelector('.sidebar [role=tab][aria-selected=true]')?.id.slice(4) ?? null;

// The stored window size, or null when none is stored or it is not whole
// positive numbers.
export function windowSizeOf(text) {
  try {
    const w = JSON.parse(text)?.window;
    const ok = (n) => Number.isInteger(n) && n > 0 && n <= 65535;
    return w && ok(w.width) && ok(w.height) ? { width: w.width, height: w.height } : null;
  } catch { return null; }
}

export function openNoteOf(text) {
  try {
    const v = JSON.parse(text);
    return v?.version === 1 && typeof v.openNote === 'string' ? v.openNote : null;
  } catch { return null; }
}

function mount(ctx) {
  let restoring = true;
  let size = null;
  const stage = (id) => ctx.call('workspace', 'workspace_stage', { descriptor: descriptorOf(id, size, shownLeftTab()) }).catch(() => {});
  const restore = async () => {
    const text = await ctx.attempt('workspace', 'workspace_read', {});
    let id = typeof text === 'string' ? openNoteOf(text) : null;
    size = typeof text === 'string' ? windowSizeOf(text) : null;
    if (size) await ctx.call('window', 'set_size', size).catch(() => {});
    const tab = typeof text === 'string' ? leftTabOf(text) : null;
    const tabButton = tab ? document.getElementById(`tab-${tab}`) : null;
    if (tabButton && !tabButton.hidden && tabButton.closest('.sidebar')) ctx.showSidebar?.(tab);
    // A tab the person picks is staged with the rest.
    const tablist = document.querySelector('.sidebar [role=tablist]');
    if (tablist) {
      let last = shownLeftTab();
      new MutationObserver(() => {
        const now = shownLeftTab();
        if (now === last || restoring || !ctx.state.get('unlocked')) return;
        last = now;
        stage(ctx.state.get('noteId'));
      }).observe(tablist, { attributes: true, subtree: true, attributeFilter: ['aria-selected'] });
    }
    // A note chosen to open at start takes the place of the one left open.
    const prefs = ctx.state.get('prefs') ?? await new Promise((done) => {
      const stop = ctx.state.watch('prefs', (p) => { if (p) { stop(); done(p); } });
    });
    if (prefs?.startup_open === 'note' && prefs.startup_open_note) id = null;
    restoring = false;
    // A note opened while the stored workspace was being read is kept.
    if (ctx.state.get('noteId')) { stage(ctx.state.get('noteId')); return; }
    if (!id) return;
    const known = () => (ctx.state.get('notes') ?? []).some((n) => n.id === id);
    if (known()) { ctx.openNote(id); return; }
    // The note list may arrive after this view: open the note once it is there.
    const stop = ctx.state.watch('notes', () => {
      if (!known()) return;
      stop();
      if (!ctx.state.get('noteId')) ctx.openNote(id);
    });
  };
  ctx.state.watch('noteId', (id) => {
    if (restoring || !ctx.state.get('unlocked')) return;
    stage(id);
  });
  // A size the person gives the window is staged once they stop dragging.
  let settle = null;
  window.addEventListener('resize', () => {
    clearTimeout(settle);
    settle = setTimeout(async () => {
      if (restoring || !ctx.state.get('unlocked')) return;
      const now = await ctx.call('window', 'outer_size', {}).catch(() => null);
      if (!now || !(now.width > 0 && now.height > 0)) return;
      if (size && size.width === now.width && size.height === now.height) return;
      size = { width: now.width, height: now.height };
      stage(ctx.state.get('noteId'));
    }, 400);
  });
  restore();
  return el('span', { id: 'workspace-state', hidden: true });
}

registerView({ id: 'workspace-state', area: 'toolbar', label: 'Workspace', order: 200, eager: true, mount });
