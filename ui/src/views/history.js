// The open note's history: its earlier versions newest first (snapshots of
// the file, or the changes of a shared note's document) with who wrote
// them; a version can be previewed and restored over the note, and the
// note's snapshots pruned to the retention limits.
import { registerView } from '../core/registry.js';
import { timeNode } from '../core/dates.js';
import { lineDiff } from '../core/diff.js';
import { button, confirmDialog, el } from '../core/dom.js';
import { splitFrontmatter } from '../core/text.js';
import { identityLabel } from '../core/live.js';

// Who wrote a version, as the listing resolves it.
export function authorLabel(author) {
  return identityLabel(author);
}

export function sizeLabel(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// One line a version: when, how big, by whom.
export function versionLine(entry) {
  const rest = [sizeLabel(entry.size_bytes), authorLabel(entry.resolved_author)].filter(Boolean);
  return [timeNode(entry.captured_at_ms), ...rest.map((t) => ` · ${t}`)];
}

// The byte size of a version's text, read once a version: its text does
// not change, and the list is drawn again at every save of the note. A
// read that failed is tried again next time.
export function versionSizes(call) {
  const known = new Map();
  const size = (noteId, snapshotUuid) => {
    const key = `${noteId}\u0000${snapshotUuid}`;
    if (!known.has(key)) {
      const read = call('snapshots', 'snapshot_preview', { noteId, snapshotUuid })
        .then((text) => (typeof text === 'string' ? new TextEncoder().encode(text).length : null));
      known.set(key, read);
      read.then((n) => { if (n === null) known.delete(key); }, () => known.delete(key));
    }
    return known.get(key);
  };
  return { size, clear: () => known.clear() };
}

function mount(ctx) {
  const list = el('ul', { id: 'history-list', class: 'list', 'aria-label': 'Versions' });
  const sizes = versionSizes(ctx.call);
  // The version's text at a reading size; its front matter folded apart
  // under "Properties" rather than leading with its "---".
  const preview = el('pre', { id: 'history-preview', class: 'history-preview', hidden: true });
  const propsText = el('pre', { id: 'history-preview-properties', class: 'history-preview' });
  const props = el('details', { id: 'history-preview-props', class: 'history-props', hidden: true }, el('summary', {}, 'Properties'), propsText);
  // The chosen version against the note's text now: removed and added lines.
  const diff = el('div', { id: 'history-diff', class: 'history-diff', hidden: true, 'aria-label': 'Changes since this version' });
  const currentText = () => ctx.editor?.text ?? ctx.state.get('noteText') ?? '';
  const status = el('p', { id: 'history-status', class: 'muted small' });
  let selected = null;
  const restore = button('Restore this version', async () => {
    const id = ctx.state.get('noteId');
    if (!id || !selected) return;
    if (!await confirmDialog('Restore this version?', 'The note is replaced by this version. The current text is kept as a snapshot first.', 'Restore')) return;
    try {
      // Edits not saved yet are saved first, so the restore keeps them as a snapshot.
      if (ctx.state.get('noteId') === id) await ctx.save?.();
      await ctx.call('snapshots', 'snapshot_restore', { noteId: id, snapshotUuid: selected });
      await ctx.noteWritten(id, await ctx.call('notes', 'note_read', { noteId: id }));
      ctx.say('Version restored.');
      refresh();
    } catch (e) { ctx.fail(e); }
  }, { id: 'history-restore', disabled: true });
  const prune = button('Prune old snapshots', async () => {
    const id = ctx.state.get('noteId');
    if (!id) return;
    try {
      const removed = await ctx.call('snapshots', 'snapshot_prune', { noteId: id });
      ctx.say(removed === 1 ? 'One snapshot removed.' : `${removed} snapshots removed.`);
      refresh();
    } catch (e) { ctx.fail(e); }
  }, { id: 'history-prune' });

  const show = async (entry, li) => {
    const id = ctx.state.get('noteId');
    try {
      const text = await ctx.call('snapshots', 'snapshot_preview', { noteId: id, snapshotUuid: entry.snapshot_uuid });
      for (const other of list.children) other.classList.remove('selected');
      li.classList.add('selected');
      selected = entry.snapshot_uuid;
      const { frontmatter, body } = splitFrontmatter(text);
      preview.textContent = frontmatter === null ? text : body;
      propsText.textContent = frontmatter ?? '';
      props.hidden = frontmatter === null;
      preview.hidden = false;
      const parts = lineDiff(text, currentText());
      const changed = parts.filter((p) => p.kind !== 'same');
      diff.replaceChildren(el('h4', {}, changed.length ? 'Changed since this version' : 'Same as the text now'),
        ...parts.map((p) => el('div', { class: `diff-line ${p.kind}`, 'data-kind': p.kind }, `${{ same: ' ', del: '−', add: '+' }[p.kind]} ${p.text}`)));
      diff.hidden = false;
      restore.disabled = false;
    } catch (e) { ctx.fail(e); }
  };
  async function refresh() {
    const id = ctx.state.get('noteId');
    selected = null;
    restore.disabled = true;
    preview.hidden = true;
    preview.textContent = '';
    props.hidden = true;
    diff.hidden = true;
    diff.replaceChildren();
    if (!ctx.state.get('unlocked')) sizes.clear();
    if (!id || !ctx.state.get('unlocked')) { list.replaceChildren(); status.textContent = ''; return; }
    try {
      const entries = (await ctx.call('snapshots', 'snapshot_list', { noteId: id })) ?? [];
      if (ctx.state.get('noteId') !== id) return;
      status.textContent = entries.length ? `${entries.length} earlier version${entries.length === 1 ? '' : 's'}` : 'No earlier versions yet';
      list.replaceChildren(...entries.map((entry, i) => {
        const li = el('li', { tabindex: '0', 'data-version': entry.snapshot_uuid }, ...versionLine(entry));
        // The size a person knows is the note's: read from the version's text
        // (for the newest versions; the others keep the stored size).
        if (i < 30) {
          sizes.size(id, entry.snapshot_uuid).then((bytes) => {
            if (bytes !== null && li.isConnected) li.replaceChildren(...versionLine({ ...entry, size_bytes: bytes }));
          }).catch(() => {});
        }
        li.addEventListener('click', () => show(entry, li));
        li.addEventListener('keydown', (e) => { if (e.key === 'Enter') show(entry, li); });
        return li;
      }));
    } catch (e) { ctx.fail(e); }
  }
  ctx.state.watch('noteId', refresh);
  ctx.state.watch('noteText', () => { if (!selected) refresh(); });
  refresh();
  return el('div', { id: 'history' }, el('div', { class: 'row' }, button('Refresh', refresh, { id: 'history-refresh' }), prune),
    status, list, restore, diff, props, preview);
}

registerView({ id: 'history', area: 'inspector', label: 'History', order: 40, mount });
