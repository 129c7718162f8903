// The vault's notes as the views see them: ids with titles and folders,
// fetched a hundred titles a call, kept current on saves and deletions.
// A note marked deleted (deleted on another device; its file stays) is not
// among them, so no view lists it and no link resolves to it.
import { deletedOf, folderOf, frontmatterFields, splitFrontmatter, titleOf, trashedOf } from './text.js';
import { embeddedAttachments, entryForSave, indexEntry } from './indexer.js';
import { debounce, timed } from './timing.js';
import { count } from './messages.js';
import { EncodedArgs } from './ipc.js';

export { embeddedAttachments };

export const TITLES_PER_CALL = 100;

// `archived` and `updated`: the timestamps of those fields, for the archive
// and the note's times.
export function noteEntry(id, source) {
  const fields = frontmatterFields(source?.frontmatter_bytes);
  const stamp = (v) => (/^\d{4}-\d{2}-\d{2}T/.test(String(v ?? '').trim()) ? String(v).trim() : null);
  return { id, title: titleOf(source), folder: folderOf(source?.frontmatter_bytes), trashed: trashedOf(source?.frontmatter_bytes),
    deleted: deletedOf(source?.frontmatter_bytes), archived: stamp(fields.archived), updated: stamp(fields.updated) };
}

// Whether a whole note text is marked deleted.
export function textDeleted(text) {
  return deletedOf(splitFrontmatter(text).frontmatter) !== null;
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
  return out.filter((n) => n && !n.deleted);
}

// After an unlock: the saved index is loaded, and notes it does not know
// (written before the index was kept, or elsewhere) or whose entry is older
// than the note (the stale ones the loading names) are read and indexed.
// Reads a few notes at a time; `stillWanted()` false stops the work (the
// vault was locked, or a newer pass started).
export async function reconcileIndex(call, ids, { onProgress = () => {}, stillWanted = () => true, parallel = 16 } = {}) {
  const stale = new Set((await call('vault-indices', 'vault_indices_hydrate', {})) ?? []);
  const known = new Set(((await call('vault-indices', 'vault_indices_notes', {})) ?? []).map((n) => n.noteId));
  const missing = ids.filter((id) => !known.has(id) || stale.has(id));
  let done = 0;
  for (let i = 0; i < missing.length && stillWanted(); i += parallel) {
    await Promise.all(missing.slice(i, i + parallel).map(async (id) => {
      try {
        const text = await call('notes', 'note_read', { noteId: id });
        await call('vault-indices', 'vault_indices_apply', indexEntry(id, text));
      } catch { /* an unreadable note stays out of the index; the list still shows it */ }
    }));
    done = Math.min(missing.length, i + parallel);
    onProgress(done, missing.length);
  }
  if (done && stillWanted()) await call('vault-indices', 'vault_indices_persist', {});
  return done;
}

// A note's index entry as JSON, with the attachments it embeds: a long
// note's built by the index worker, a short one's (quicker than the trip
// there) on the page's thread, as is every note's where the page has no
// worker or it fails.
const WORKER_FROM_CHARS = 16384;
let worker = null;
let asks = 0;
const waiting = new Map();
function entryWorker() {
  if (worker === null) {
    try {
      worker = typeof Worker === 'function' ? new Worker('/assets/index-worker.js', { type: 'module' }) : false;
    } catch { worker = false; }
    if (worker) {
      worker.onmessage = ({ data }) => { waiting.get(data.ask)?.(data); waiting.delete(data.ask); };
      worker.onerror = () => {
        worker = false;
        for (const answer of waiting.values()) answer({ error: 'the index worker stopped' });
        waiting.clear();
      };
    }
  }
  return worker || null;
}
async function build(noteId, text) {
  const here = () => entryForSave(noteId, text);
  const w = text.length >= WORKER_FROM_CHARS ? entryWorker() : null;
  if (!w) return here();
  const ask = ++asks;
  const answer = await new Promise((resolve) => { waiting.set(ask, resolve); w.postMessage({ ask, noteId, text }); });
  return answer.error ? here() : answer;
}
// A note's entries come out in the order its saves asked for them: a short
// text built here must not overtake the longer one before it still in the
// worker, or the index would end on the older entry.
const lastBuild = new Map();
export function buildEntry(noteId, text) {
  const prior = lastBuild.get(noteId);
  const mine = build(noteId, text);
  const ordered = prior ? prior.then(() => mine, () => mine) : mine;
  lastBuild.set(noteId, ordered);
  const done = () => { if (lastBuild.get(noteId) === ordered) lastBuild.delete(noteId); };
  ordered.then(done, done);
  return ordered;
}

export function installNotes(ctx) {
  const detached = () => Boolean(ctx.state.get('detached'));
  const persist = debounce(() => ctx.call('vault-indices', 'vault_indices_persist', {}).catch((e) => ctx.fail(e)), 1500);
  const indexChanged = () => ctx.state.set('indexVersion', (ctx.state.get('indexVersion') ?? 0) + 1);
  // The entry each note was last indexed with from here. A save that
  // changed only prose gives the same entry again: the table still takes it
  // (it records which version of the note it holds), but nothing the views
  // read from the index changed, so they are not asked to read it again.
  // Two indexings of one note under way together leave no entry known.
  const applied = new Map();
  const indexing = new Map();
  let pass = 0;
  // Bumped by every change made to the list in place: a reload whose fetch
  // began before one fetches again rather than put the older list back.
  let changes = 0;
  const reload = async () => {
    const mine = ++pass;
    applied.clear();
    // The first pass of a page loaded again after its process ended catches
    // up on saves the old page indexed but had not yet persisted: it says
    // nothing, so the status line keeps saying why the page restarted.
    const catchingUp = ctx.state.get('pageRestarted') === true;
    ctx.state.set('pageRestarted', false);
    if (!ctx.state.get('unlocked')) { persist.cancel(); ctx.state.set('notes', []); return; }
    try {
      let notes, seen;
      do {
        seen = changes;
        notes = await fetchNotes(ctx.call);
        if (mine !== pass) return;
      } while (seen !== changes);
      ctx.state.set('notes', notes);
      ctx.call('attachments', 'catalog_list', {}).then((a) => ctx.state.set('attachments', a ?? []), () => {});
      // The main window keeps the index whole; a note's own window only reads it.
      if (detached()) return;
      const added = await reconcileIndex(ctx.call, notes.map((n) => n.id), {
        stillWanted: () => mine === pass && ctx.state.get('unlocked'),
        onProgress: (n, of) => { if (of > 50 && !catchingUp) ctx.say(`Indexing notes: ${n} of ${of}`); },
      });
      if (added && !catchingUp) ctx.say(`Indexed ${count(added, 'note')}`);
      indexChanged();
    } catch (e) { ctx.fail(e); }
  };
  // The index entry of a note just written: the table, then (soon) the disk.
  ctx.indexNote = async (id, text) => {
    const mine = (indexing.get(id) ?? 0) + 1;
    indexing.set(id, mine);
    const before = applied.get(id);
    applied.delete(id);
    try {
      const { shape, attachments } = await timed('index', () => buildEntry(id, text));
      await ctx.call('vault-indices', 'vault_indices_apply', new EncodedArgs(shape));
      // The attachments the note embeds, for the cleanup of unused ones
      // (the main window's: a note's own window may not record them).
      if (!detached()) await ctx.call('attachments', 'attachment_refs_apply', { noteId: id, attachmentIds: attachments });
      persist();
      const alone = indexing.get(id) === mine;
      if (alone) applied.set(id, shape);
      if (!alone || before !== shape) indexChanged();
    } catch (e) { ctx.fail(e); }
  };
  ctx.reloadNotes = reload;
  // A note gone from the live notes: out of the list, the index and the
  // attachment references, and closed where it is open.
  const forget = (id) => {
    applied.delete(id);
    ctx.state.set('notes', ctx.state.get('notes').filter((n) => n.id !== id));
    ctx.call('vault-indices', 'vault_indices_remove', { noteId: id }).then(() => { persist(); indexChanged(); }).catch(() => {});
    ctx.call('attachments', 'attachment_refs_remove', { noteId: id }).catch(() => {});
    ctx.state.emit('note-deleted', id);
  };
  // One note changed: refresh its title and folder only. Of two refreshes
  // of one note under way together, the later one's answer stands: the
  // earlier may have read the note before the change the later one follows.
  const refreshes = new Map();
  ctx.noteChanged = async (id) => {
    changes += 1;
    const mine = (refreshes.get(id) ?? 0) + 1;
    refreshes.set(id, mine);
    try {
      const [item] = await ctx.call('notes', 'note_titles_batch', { ids: [id] });
      if (refreshes.get(id) !== mine) return;
      refreshes.delete(id);
      const entry = noteEntry(id, item?.Ok ?? null);
      if (entry.deleted) { forget(id); return; }
      // A save that left its title, folder and marks as they were (most
      // saves) leaves the list as it was: no view redraws for it.
      const listed = ctx.state.get('notes').find((n) => n.id === id);
      if (!listed || Object.keys(entry).some((k) => listed[k] !== entry[k])) {
        ctx.state.set('notes', [...ctx.state.get('notes').filter((n) => n.id !== id), entry]);
      }
      ctx.state.emit('note-changed', id);
    } catch (e) { ctx.fail(e); }
  };
  // A note whose text changed under the window (a pull, a live merge):
  // its index entry, tags, links and tasks follow without a reload.
  const changedUnder = async (id) => {
    if (typeof id !== 'string' || !ctx.state.get('unlocked') || detached()) return;
    try {
      const text = await ctx.call('notes', 'note_read', { noteId: id });
      if (typeof text !== 'string') return;
      if (textDeleted(text)) { changes += 1; forget(id); return; }
      await ctx.indexNote(id, text);
      await ctx.noteChanged(id);
    } catch (e) { ctx.fail(e); }
  };
  // Another window or an assistant may have indexed a note meanwhile.
  for (const name of ['detached://opened', 'detached://closed', 'zuvo://agent-notes-changed']) ctx.listen(name, () => applied.clear());
  ctx.listen('sync://remote-merged', ({ payload }) => changedUnder(payload));
  ctx.listen('sync://live-remote-merged', ({ payload }) => changedUnder(payload));
  ctx.listen('notes://deleted', ({ payload }) => {
    changes += 1;
    forget(payload);
    // A note moved to the trash is still there: it stays listed, in the trash.
    ctx.call('notes', 'note_titles_batch', { ids: [payload] }).then(([item]) => {
      const entry = item?.Ok ? noteEntry(payload, item.Ok) : null;
      if (entry?.trashed && !entry.deleted && !ctx.state.get('notes').some((n) => n.id === payload)) ctx.state.set('notes', [...ctx.state.get('notes'), entry]);
    }).catch(() => {});
  });
  ctx.state.watch('unlocked', reload);
}
