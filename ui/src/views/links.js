// Backlinks and outgoing links of the open note, and the vault's orphans.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { fold } from '../core/indexer.js';
import { resolveLink } from '../core/links.js';

function noteRow(ctx, id, text, extra) {
  const li = el('li', { tabindex: '0', 'data-id': id ?? '' }, text, extra ? el('span', { class: 'muted small' }, ` ${extra}`) : null);
  if (id) {
    li.addEventListener('click', () => ctx.openNote(id));
    li.addEventListener('keydown', (e) => { if (e.key === 'Enter') ctx.openNote(id); });
  } else li.classList.add('muted');
  return li;
}

// A list's rows ([id, text, extra] each, or `empty` alone when none), drawn
// again only when they differ from those it shows: every save refreshes the
// panel, and a long note's outgoing links mostly stay as they were.
const shownRows = new WeakMap();
function drawRows(ctx, list, rows, empty) {
  const key = JSON.stringify(rows);
  if (shownRows.get(list) === key) return;
  shownRows.set(list, key);
  list.replaceChildren(...(rows.length ? rows.map(([id, text, extra]) => noteRow(ctx, id, text, extra)) : [el('li', { class: 'muted' }, empty)]));
}

function mount(ctx) {
  const back = el('ul', { id: 'backlinks', class: 'list', 'aria-label': 'Backlinks' });
  const forward = el('ul', { id: 'outgoing-links', class: 'list', 'aria-label': 'Outgoing links' });
  const orphans = el('ul', { id: 'orphans', class: 'list', 'aria-label': 'Orphan notes' });
  const titleOf = (id) => (ctx.state.get('notes') ?? []).find((n) => n.id === id)?.title || 'Untitled';
  const refresh = async () => {
    const id = ctx.state.get('noteId');
    if (!id || !ctx.state.get('unlocked')) {
      for (const list of [back, forward]) { shownRows.delete(list); list.replaceChildren(); }
      return;
    }
    const note = (ctx.state.get('notes') ?? []).find((n) => n.id === id);
    try {
      const candidates = note?.title ? (await ctx.call('vault-indices', 'vault_indices_backlink_candidates', { titleKey: fold(note.title) })) ?? [] : [];
      const sources = [...new Set(candidates.map((c) => c.source).filter((s) => s !== id))];
      drawRows(ctx, back, sources.map((s) => [s, titleOf(s), undefined]), 'No backlinks');
      // One row a target, however often the note links to it.
      const seen = new Map();
      for (const e of (await ctx.call('vault-indices', 'vault_indices_forward', { noteId: id })) ?? []) {
        const k = `${e.targetKind}\u0000${e.titleKey}`;
        if (!seen.has(k)) seen.set(k, e);
      }
      const edges = [...seen.values()];
      const notes = ctx.state.get('notes') ?? [];
      drawRows(ctx, forward, edges.map((e) => {
        const target = e.targetKind === 'note' ? resolveLink(e.target, notes) : null;
        const file = e.targetKind === 'attachment' ? (ctx.state.get('attachments') ?? []).find((a) => `att:${a.id}` === e.target.toLowerCase()) : null;
        const name = e.alias || (e.targetKind === 'attachment' ? file?.filename ?? 'an attachment' : e.target);
        return [target?.id, name, e.embed ? 'embedded' : target ? '' : 'not yet written'];
      }), 'No outgoing links');
    } catch (e) { ctx.fail(e); }
  };
  const listOrphans = async () => {
    try {
      const ids = (await ctx.call('vault-indices', 'vault_indices_orphans', {})) ?? [];
      orphans.replaceChildren(...(ids.length ? ids.map((i) => noteRow(ctx, i, titleOf(i))) : [el('li', { class: 'muted' }, 'No orphans')]));
    } catch (e) { ctx.fail(e); }
  };
  // The notes most linked to, from every edge of the vault.
  const hubs = el('ul', { id: 'most-linked', class: 'list', 'aria-label': 'Most linked notes' });
  const listHubs = async () => {
    try {
      const notes = ctx.state.get('notes') ?? [];
      const counts = new Map();
      for (const [, edges] of (await ctx.call('vault-indices', 'vault_indices_all_edges', {})) ?? []) {
        for (const e of edges) if (e.targetKind === 'note') counts.set(e.titleKey, (counts.get(e.titleKey) ?? 0) + 1);
      }
      const top = [...counts].sort((a, b) => b[1] - a[1]).slice(0, 10);
      hubs.replaceChildren(...(top.length ? top.map(([key, n]) => {
        const target = resolveLink(key, notes);
        return noteRow(ctx, target?.id, target?.title ?? key, `${n} link${n === 1 ? '' : 's'}`);
      }) : [el('li', { class: 'muted' }, 'No links yet')]));
    } catch (e) { ctx.fail(e); }
  };
  ctx.state.watch('noteId', refresh);
  ctx.state.watch('indexVersion', refresh);
  refresh();
  return el('div', {}, el('h3', { class: 'small' }, 'Backlinks'), back, el('h3', { class: 'small' }, 'Outgoing links'), forward,
    el('h3', { class: 'small' }, 'Orphan notes'), button('Find orphans', listOrphans, { id: 'find-orphans' }), orphans,
    el('h3', { class: 'small' }, 'Most linked'), button('Count links', listHubs, { id: 'count-links' }), hubs);
}

registerView({ id: 'links', area: 'inspector', label: 'Links', order: 10, mount });
