// The vault's notes as the views see them: ids with titles and folders,
// fetched a hundred titles a call, kept current on saves and deletions.
import { folderOf, titleOf } from './text.js';
import { indexEntry } from './indexer.js';
import { debounce } from './timing.js';

export const TITLES_PER_CALL = 100;

// The attachment ids a note embeds ("![[att:<id>]]"), each once.
export function embeddedAttachments(entry) {
  return [...new Set(entry.wikilinks.filter((l) => l.targetKind === 'attachment').map((l) => l.target.slice(4).trim().toLowerCase()))];
}

export function noteEntry(id, source) {
  return { id, title: titleOf(source), folder: folderOf(source?.frontmatter_bytes) };
}

export async function fetchNotes(call) {
  const ids = (await call('notes', 'note_list', {})) ?? [];
  const out = [];
  const batches = [];
  for (let i = 0; i < ids.length; i += TITLES_PER_CALL) {
    const slice = ids.slice(i, i + TITLES_PER_CALL);
    batches.push(call('notes', 'note_titles_batch', { ids: slice }).then((items) => {
      items.forEach((item, k) => { out[i + k] = noteEntry(slice[k], item?.Ok ?? null); });
    }));
  }
  await Promise.all(batches);
  return out.filter(Boolean);
}

// After an unlock: the saved index is loaded, and notes it does not know
// (written before the index was kept, or elsewhere) are read and indexed.
export async function reconcileIndex(call, ids, onProgress = () => {}) {
  await call('vault-indices', 'vault_indices_hydrate', {});
  const known = new Set(((await call('vault-indices', 'vault_indices_notes', {})) ?? []).map((n) => n.noteId));
  const missing = ids.filter((id) => !known.has(id));
  for (let i = 0; i < missing.length; i++) {
    try {
      const text = await call('notes', 'note_read', { noteId: missing[i] });
      await call('vault-indices', 'vault_indices_apply', indexEntry(missing[i], text));
    } catch { /* an unreadable note stays out of the index; the list still shows it */ }
    onProgress(i + 1, missing.length);
  }
  if (missing.length) await call('vault-indices', 'vault_indices_persist', {});
  return missing.length;
}

export function installNotes(ctx) {
  const persist = debounce(() => ctx.call('vault-indices', 'vault_indices_persist', {}).catch((e) => ctx.fail(e)), 1500);
  const indexChanged = () => ctx.state.set('indexVersion', (ctx.state.get('indexVersion') ?? 0) + 1);
  const reload = async () => {
    if (!ctx.state.get('unlocked')) { persist.cancel(); ctx.state.set('notes', []); return; }
    try {
      const notes = await fetchNotes(ctx.call);
      ctx.state.set('notes', notes);
      ctx.call('attachments', 'catalog_list', {}).then((a) => ctx.state.set('attachments', a ?? []), () => {});
      const added = await reconcileIndex(ctx.call, notes.map((n) => n.id));
      if (added) ctx.say(`Indexed ${added} notes`);
      indexChanged();
    } catch (e) { ctx.fail(e); }
  };
  // The index entry of a note just written: the table, then (soon) the disk.
  ctx.indexNote = async (id, text) => {
    try {
      const entry = indexEntry(id, text);
      await ctx.call('vault-indices', 'vault_indices_apply', entry);
      // The attachments the note embeds, for the cleanup of unused ones.
      await ctx.call('attachments', 'attachment_refs_apply', { noteId: id, attachmentIds: embeddedAttachments(entry) });
      persist();
      indexChanged();
    } catch (e) { ctx.fail(e); }
  };
  ctx.reloadNotes = reload;
  // One note changed: refresh its title and folder only.
  ctx.noteChanged = async (id) => {
    try {
      const [item] = await ctx.call('notes', 'note_titles_batch', { ids: [id] });
      const entry = noteEntry(id, item?.Ok ?? null);
      const notes = ctx.state.get('notes').filter((n) => n.id !== id);
      ctx.state.set('notes', [...notes, entry]);
      ctx.state.emit('note-changed', id);
    } catch (e) { ctx.fail(e); }
  };
  ctx.listen('notes://deleted', ({ payload }) => {
    ctx.state.set('notes', ctx.state.get('notes').filter((n) => n.id !== payload));
    ctx.call('vault-indices', 'vault_indices_remove', { noteId: payload }).then(() => { persist(); indexChanged(); }).catch(() => {});
    ctx.call('attachments', 'attachment_refs_remove', { noteId: payload }).catch(() => {});
    ctx.state.emit('note-deleted', payload);
  });
  ctx.state.watch('unlocked', reload);
}
