// Attachments: import by drag and drop (onto this list or the editor) and
// by the file dialog; the list with rename, folder, delete and export; the
// cleanup of attachments no note or snapshot uses. "Insert" puts an embed
// of the attachment into the open note. "Text" shows the searchable text,
// "Contents" a document's paragraphs or a spreadsheet's grid, and "Read a
// file" the text of a file that is not stored (the composers use the same).
// "Transcribe" opens a recording's transcript panel in the details.
import { registerView } from '../core/registry.js';
import { isRecording } from './transcription.js';
import { button, confirmDialog, el, field, modal, promptDialog } from '../core/dom.js';
import { count } from '../core/messages.js';
import { normalizeFolder } from '../core/text.js';
import { listen } from '../core/ipc.js';

const DOCX = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const XLSX = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
const extension = (name) => (name ?? '').split('.').pop().toLowerCase();
export const structuredKind = (a) => (a.content_type === DOCX || extension(a.filename) === 'docx' ? 'docx'
  : a.content_type === XLSX || extension(a.filename) === 'xlsx' ? 'xlsx' : null);
// What the list calls a file: a document or spreadsheet by the test of the
// Contents button (a stored type never comes from a name, so theirs is the
// generic one), any other file by its stored type.
export const kindText = (a) => ({ docx: 'Word document', xlsx: 'Spreadsheet' })[structuredKind(a)] ?? a.content_type;
const structuredBody = (r) => {
  if (r?.kind === 'grid') {
    if (!r.rows.length) return el('p', { class: 'muted' }, 'The first sheet is empty');
    return el('table', { class: 'attachment-grid' }, ...r.rows.map((row) => el('tr', {}, ...row.map((c) => el('td', {}, c)))));
  }
  const blocks = r?.blocks ?? [];
  if (!blocks.length) return el('p', { class: 'muted' }, 'No paragraphs');
  return el('div', { class: 'attachment-blocks' }, ...blocks.map((b) => el(b.heading_level ? `h${b.heading_level}` : 'p', {}, b.text)));
};
export const ephemeralStatus = (r) => ({
  ok: `${r.char_count} characters${r.truncated ? ', shortened' : ''}`,
  empty: 'The file holds no text',
  unsupported: 'No text can be read from this kind of file yet',
  failed: 'The file could not be read',
})[r.status] ?? r.status;

// A listed attachment whose file is not on this device answers NotFound:
// it has not come yet, or it was added before a member's removal and is
// sealed under the key that removal retired, which a device added to the
// vault later never held.
export const MISSING_HERE = 'This file is listed, but its contents are not on this device. A file added before a member '
  + 'was removed cannot be opened on a device that joined the vault after that removal; on a device that held the vault '
  + 'before it, sync and try again.';
export const attachmentFailure = (e) => (e?.kind === 'NotFound' ? MISSING_HERE : null);

// Progress while work remains; the count read once the pass is over.
export const backlogText = (p) => {
  if (!p) return '';
  if (p.remaining > 0) return `Reading text from attachments: ${p.done} of ${p.done + p.remaining}`;
  return p.done > 0 ? `Read the text of ${p.done} ${p.done === 1 ? 'attachment' : 'attachments'}` : '';
};

// Heard from the start, so a view mounted after a pass still shows it.
let lastBacklog = null;
const backlogShown = new Set();
listen('ocr-backlog-progress', ({ payload }) => {
  lastBacklog = payload;
  for (const show of backlogShown) show();
});

const size = (n) => (n >= 1048576 ? `${(n / 1048576).toFixed(1)} MB` : n >= 1024 ? `${Math.round(n / 1024)} KB` : `${n} B`);

function mount(ctx) {
  const list = el('ul', { id: 'attachment-list', class: 'list', 'aria-label': 'Attachments' });
  const filter = el('input', { type: 'search', id: 'attachment-filter', placeholder: 'Filter by name or folder' });
  const drop = el('div', { id: 'attachment-drop', class: 'dropzone', tabindex: '0' }, 'Drop files here, or ', button('Choose files…', () => choose(), { id: 'attachment-choose' }));
  let items = [];

  const failed = (e) => {
    const here = attachmentFailure(e);
    if (here) ctx.say(here, 'error');
    else ctx.fail(e);
  };
  const refresh = async () => {
    if (!ctx.state.get('unlocked')) return;
    try {
      items = (await ctx.call('attachments', 'catalog_list', {})) ?? [];
      ctx.state.set('attachments', items);
      draw();
    } catch (e) { ctx.fail(e); }
  };
  const draw = () => {
    const q = filter.value.trim().toLowerCase();
    const shown = items.filter((a) => !q || a.filename.toLowerCase().includes(q) || (a.folder ?? '').toLowerCase().includes(q))
      .sort((a, b) => (a.folder ?? '').localeCompare(b.folder ?? '') || a.filename.localeCompare(b.filename));
    list.replaceChildren(...(shown.length ? shown.map((a) => el('li', { 'data-id': a.id, class: 'attachment' },
      el('div', {}, el('strong', {}, a.filename), el('span', { class: 'muted small attachment-kind' }, ` ${a.folder ? `${a.folder} · ` : ''}${kindText(a)} · ${size(a.size ?? 0)}`)),
      el('div', { class: 'row small' },
        button('Insert', () => insert(a), { 'data-action': 'insert', 'aria-label': `Insert ${a.filename} into the note` }),
        button('Rename', () => rename(a), { 'data-action': 'rename', 'aria-label': `Rename ${a.filename}` }),
        button('Folder', () => folder(a), { 'data-action': 'folder', 'aria-label': `Folder of ${a.filename}` }),
        button('Export', () => exportOne(a), { 'data-action': 'export', 'aria-label': `Export ${a.filename}` }),
        a.content_type?.startsWith('image/') ? null : button('Text', () => showText(a), { 'data-action': 'text', 'aria-label': `Text of ${a.filename}` }),
        structuredKind(a) ? button('Contents', () => showStructured(a), { 'data-action': 'structured', 'aria-label': `Contents of ${a.filename}` }) : null,
        isRecording(a) ? button('Transcribe', () => transcribe(a), { 'data-action': 'transcribe', 'aria-label': `Transcribe ${a.filename}` }) : null,
        button('Delete', () => remove(a), { 'data-action': 'delete', class: 'danger', 'aria-label': `Delete ${a.filename}` }))))
      : [el('li', { class: 'muted' }, 'No attachments')]), ...emptyFolders(q).map((f) => el('li', { class: 'muted small', 'data-attachment-folder': f }, `${f}: no attachments yet`)));
  };
  // Folders kept for attachments that none is in yet.
  const emptyFolders = (q) => {
    const kept = ctx.state.get('prefs')?.deliberate_attachment_folders;
    const used = new Set(items.map((a) => normalizeFolder(a.folder).toLowerCase()));
    return [...new Set((Array.isArray(kept) ? kept : []).map(normalizeFolder).filter(Boolean))]
      .filter((f) => !used.has(f.toLowerCase()) && (!q || f.toLowerCase().includes(q))).sort();
  };
  ctx.state.watch('prefs', () => draw());
  const imported = async (results) => {
    await refresh();
    const names = results.filter(Boolean).map((r) => r.filename);
    if (names.length) ctx.say(`Imported ${names.join(', ')}`);
    return results;
  };
  // Files dropped or pasted: their bytes go to the host as they are.
  ctx.importFiles = async (files) => {
    const results = [];
    for (const file of files) {
      try {
        const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
        results.push(await ctx.call('attachments', 'attachment_import', {
          source: { kind: 'bytes', bytes, filename: file.name || 'pasted' }, createdAt: Math.floor(Date.now() / 1000) }));
      } catch (e) { ctx.fail(e); }
    }
    return imported(results);
  };
  const choose = async () => {
    try {
      const picked = await ctx.call('dialog', 'open', { options: { multiple: true, title: 'Import attachments' } });
      const paths = picked == null ? [] : Array.isArray(picked) ? picked : [picked];
      const results = [];
      for (const path of paths) {
        try {
          results.push(await ctx.call('attachments', 'attachment_import', { source: { kind: 'path', path: String(path) }, createdAt: Math.floor(Date.now() / 1000) }));
        } catch (e) { ctx.fail(e); }
      }
      await imported(results);
    } catch (e) { ctx.fail(e); }
  };
  ctx.insertAttachment = (a) => insert(a);
  const insert = async (a) => {
    if (!ctx.editor || !ctx.state.get('noteId')) return ctx.say('Open a note first');
    // The embed goes into a paragraph of its own.
    const state = ctx.editor.view.state;
    const pos = state.selection.main.head;
    const line = state.doc.lineAt(pos);
    const before = pos === line.from ? '' : '\n\n';
    const after = pos === line.from && line.length > 0 ? '\n\n' : '';
    ctx.editor.replace(pos, pos, `${before}![[att:${a.id}]]${after}`);
    ctx.editor.focus();
  };
  // The recording's transcript panel in the details.
  const transcribe = (a) => {
    ctx.state.set('transcriptionTarget', { ...a });
    document.getElementById('tab-transcription')?.click();
  };
  // The text extraction stored for the attachment; a text file's own bytes
  // when none is stored yet.
  const showText = async (a) => {
    let text;
    let from = '';
    try {
      const r = await ctx.call('attachments', 'attachment_read_extracted_text', { id: a.id });
      if (r?.text) { text = r.text; from = `Extracted from ${r.source_format}${r.truncated ? ', shortened' : ''}`; }
      else if (a.content_type?.startsWith('text/')) {
        const t = await ctx.call('attachments', 'attachment_read_text', { id: a.id });
        text = t?.text;
        if (t?.truncated) from = 'The first 2 MB';
      }
    } catch (e) { return failed(e); }
    await modal(a.filename, (close) => el('div', {}, from ? el('p', { class: 'muted small' }, from) : null,
      el('pre', { class: 'attachment-text' }, text ?? '(no text yet)'),
      el('div', { class: 'row' }, button('Close', () => close()))));
  };
  const showStructured = async (a) => {
    let r;
    try { r = await ctx.call('attachments', 'attachment_read_structured', { id: a.id, kind: structuredKind(a) }); } catch (e) { return failed(e); }
    await modal(a.filename, (close) => el('div', { class: 'attachment-structured' }, structuredBody(r),
      el('div', { class: 'row' }, button('Close', () => close()))));
  };
  // An attachment embedded in a note, opened from its chip: a document or
  // spreadsheet as its contents, any other file as its text.
  ctx.openAttachment = async (id) => {
    const a = items.find((x) => x.id === id) ?? (ctx.state.get('attachments') ?? []).find((x) => x.id === id);
    if (!a) { ctx.say('This attachment is not in the vault.', 'error'); return; }
    if (structuredKind(a)) return showStructured(a);
    return showText(a);
  };
  // The composers' read: the file's text, nothing stored.
  ctx.readFileText = async (file) => {
    const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
    return ctx.call('attachments', 'attachment_extract_ephemeral', { source: { kind: 'bytes', bytes, filename: file.name || null } });
  };
  const picker = el('input', { type: 'file', id: 'attachment-read-file', hidden: true });
  picker.addEventListener('change', async () => {
    const file = picker.files?.[0];
    picker.value = '';
    if (!file) return;
    let r;
    try { r = await ctx.readFileText(file); } catch (e) { return ctx.fail(e); }
    await modal(r.name, (close) => el('div', {},
      el('p', { class: 'muted small', id: 'ephemeral-status' }, ephemeralStatus(r)),
      el('pre', { class: 'attachment-text' }, r.text),
      el('div', { class: 'row' },
        r.text && ctx.editor && ctx.state.get('noteId') ? button('Insert text', () => { const pos = ctx.editor.view.state.selection.main.head; ctx.editor.replace(pos, pos, r.text); close(); }, { id: 'ephemeral-insert' }) : null,
        button('Close', () => close()))));
  });
  const rename = async (a) => {
    const name = await promptDialog('Rename attachment', 'File name', a.filename);
    if (!name?.trim()) return;
    try { await ctx.call('attachments', 'attachment_rename', { id: a.id, filename: name }); await refresh(); } catch (e) { ctx.fail(e); }
  };
  const folder = async (a) => {
    // The folders attachments are in, and those kept for attachments even while none is in them.
    const kept = ctx.state.get('prefs')?.deliberate_attachment_folders;
    const choices = [...new Set([...items.map((x) => x.folder ?? ''), ...(Array.isArray(kept) ? kept : [])].map(normalizeFolder).filter(Boolean))].sort();
    const to = await promptDialog('Attachment folder', 'Folder (empty for none)', a.folder ?? '', choices);
    if (to === undefined) return;
    try { await ctx.call('attachments', 'attachment_set_folders', { assignments: [{ id: a.id, folder: to }] }); await refresh(); } catch (e) { ctx.fail(e); }
  };
  const exportOne = async (a) => {
    try {
      const destination = await ctx.call('dialog', 'save', { defaultPath: a.filename });
      if (!destination) return;
      await ctx.call('attachments', 'attachment_export', { id: a.id, destination: String(destination), overwrite: true });
      ctx.say(`Exported ${a.filename}`);
    } catch (e) { failed(e); }
  };
  const remove = async (a) => {
    let users = [];
    try { users = (await ctx.call('attachments', 'attachment_refs_referencing', { attachmentId: a.id })) ?? []; } catch { /* unknown */ }
    const note = users.length ? ` ${count(users.length, 'note')} ${users.length === 1 ? 'embeds it; it' : 'embed it; they'} will show it as missing.` : '';
    if (!(await confirmDialog('Delete attachment', `Delete “${a.filename}”?${note}`, 'Delete'))) return;
    try { await ctx.call('attachments', 'attachment_delete', { id: a.id }); await refresh(); ctx.say('Attachment deleted'); } catch (e) { ctx.fail(e); }
  };
  const cleanup = async () => {
    try {
      const unused = (await ctx.call('attachments', 'attachment_unused_list', {})) ?? [];
      const ids = unused.map((u) => (typeof u === 'string' ? u : u.id));
      if (!ids.length) return ctx.say('No unused attachments');
      const names = ids.map((id) => items.find((a) => a.id === id)?.filename ?? id);
      if (!(await confirmDialog('Remove unused attachments', `No note or snapshot uses these ${ids.length}: ${names.join(', ')}. Remove them?`, 'Remove'))) return;
      const r = await ctx.call('attachments', 'attachment_clean_unused', { ids });
      await refresh();
      ctx.say(`Removed unused attachments${r?.bytes_reclaimed ? ` (${size(r.bytes_reclaimed)} freed)` : ''}`);
    } catch (e) { ctx.fail(e); }
  };
  const onDrop = (ev) => {
    ev.preventDefault();
    drop.classList.remove('over');
    if (ev.dataTransfer?.files?.length) ctx.importFiles([...ev.dataTransfer.files]);
  };
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', onDrop);
  // The background reading of images and scans that have no text yet.
  const backlog = el('p', { id: 'attachment-backlog', class: 'muted small', hidden: true });
  const showBacklog = () => {
    const text = backlogText(lastBacklog);
    backlog.hidden = !text;
    backlog.textContent = text;
  };
  backlogShown.add(showBacklog);
  showBacklog();
  filter.addEventListener('input', draw);
  ctx.state.watch('unlocked', refresh);
  refresh();
  return el('div', {}, drop, backlog, field('Filter', filter), list,
    el('div', { class: 'row small' }, button('Remove unused…', cleanup, { id: 'attachment-cleanup' }), button('Refresh', refresh, { id: 'attachment-refresh' }),
      button('Read a file…', () => picker.click(), { id: 'attachment-read' }), picker));
}

registerView({ id: 'attachments', area: 'sidebar', label: 'Attachments', order: 50, eager: true, mount });
