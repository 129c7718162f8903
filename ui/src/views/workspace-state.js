// The workspace of a vault kept across starts: the open note is staged as
// the vault's workspace descriptor (saved when the program exits) and
// opened again at the next unlock.
import { registerView } from '../core/registry.js';
import { el } from '../core/dom.js';

export function descriptorOf(noteId) {
  return JSON.stringify({ version: 1, openNote: noteId ?? null });
}

export function openNoteOf(text) {
  try {
    const v = JSON.parse(text);
    return v?.version === 1 && typeof v.openNote === 'string' ? v.openNote : null;
  } catch { return null; }
}

function mount(ctx) {
  let restoring = true;
  const stage = (id) => ctx.call('workspace', 'workspace_stage', { descriptor: descriptorOf(id) }).catch(() => {});
  const restore = async () => {
    const text = await ctx.attempt('workspace', 'workspace_read', {});
    let id = typeof text === 'string' ? openNoteOf(text) : null;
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
  restore();
  return el('span', { id: 'workspace-state', hidden: true });
}

registerView({ id: 'workspace-state', area: 'toolbar', label: 'Workspace', order: 200, eager: true, mount });
