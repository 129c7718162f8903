// Exports: the open note as Markdown, as HTML, either with its attachments
// into a folder; a version of it kept now; the whole vault as a folder of
// Markdown files (with progress and cancel); and a calendar file read in
// and written back out as text.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { workspaceLibs } from '../core/workspace-libs.js';

export function exportProgressText(p) {
  const phase = { notes: 'Writing notes', attachments: 'Copying attachments', snapshots: 'Writing snapshots' }[p?.phase] ?? p?.phase;
  return `${phase}: ${p.done} of ${p.total}`;
}

// The note's HTML as a standalone page; embedded attachments become
// attachment:// images, which the export rewrites to the copied files.
export function noteHtmlDocument(title, text) {
  const body = workspaceLibs().renderHtml(text).replace(/<span class="embed" data-attachment="([0-9a-f]{64})"[^>]*><\/span>/g,
    (_, id) => `<img src="attachment://${id}" alt="">`);
  const esc = (s) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
  return `<!doctype html>\n<html><head><meta charset="utf-8"><title>${esc(title)}</title></head><body>\n${body}</body></html>\n`;
}

export function safeFileName(title) {
  const name = String(title ?? '').replace(/[\\/:*?"<>|\[\]\u0000-\u001f\u007f-\u009f]/g, '_').trim();
  return name || 'Untitled';
}

export function summaryText(s) {
  return `Exported ${s.notes} notes, ${s.attachments} attachments and ${s.folders} folders` +
    (s.excluded_trashed ? `; ${s.excluded_trashed} trashed notes left out` : '') + '.';
}

function mount(ctx) {
  const status = el('p', { id: 'export-status', class: 'muted', 'aria-live': 'polite' });
  const overwrite = el('input', { type: 'checkbox', id: 'export-overwrite' });
  const note = () => {
    const id = ctx.state.get('noteId');
    const meta = (ctx.state.get('notes') ?? []).find((n) => n.id === id);
    return id ? { id, title: meta?.title ?? 'Untitled', text: ctx.state.get('noteText') ?? '' } : null;
  };
  const done = (what) => { status.textContent = what; };
  const failed = (e) => { status.textContent = `Export failed: ${ctx.describe(e)}`; };

  const toFile = async (ext, run) => {
    const n = note();
    if (!n) return done('Open a note first.');
    const targetPath = await ctx.attempt('dialog', 'save', { defaultPath: `${safeFileName(n.title)}.${ext}` });
    if (typeof targetPath !== 'string' || !targetPath) return;
    try { await run(n, targetPath); done(`Saved ${targetPath}`); } catch (e) { failed(e); }
  };
  const markdown = () => toFile('md', (n, targetPath) =>
    ctx.call('notes', 'note_export_as_markdown', { noteId: n.id, targetPath, overwrite: overwrite.checked }));
  const html = () => toFile('html', (n, targetPath) =>
    ctx.call('notes', 'note_export_html', { html: noteHtmlDocument(n.title, n.text), targetPath, overwrite: overwrite.checked }));

  const toFolder = async (html) => {
    const n = note();
    if (!n) return done('Open a note first.');
    const targetDir = await ctx.attempt('dialog', 'open', { options: { directory: true, title: 'Export the note and its attachments into' } });
    if (typeof targetDir !== 'string' || !targetDir) return;
    const noteFilename = `${safeFileName(n.title)}.${html ? 'html' : 'md'}`;
    try {
      const count = html
        ? await ctx.call('notes', 'note_export_html_attachments', { noteId: n.id, html: noteHtmlDocument(n.title, n.text), targetDir, noteFilename, overwrite: overwrite.checked })
        : await ctx.call('notes', 'note_export_attachments', { noteId: n.id, targetDir, noteFilename, overwrite: overwrite.checked });
      done(`Saved ${noteFilename} with ${count} attachment files.`);
    } catch (e) { failed(e); }
  };

  const keepVersion = async () => {
    const n = note();
    if (!n) return done('Open a note first.');
    try { await ctx.call('notes', 'note_snapshot_flush', { noteId: n.id }); done('A version of the note was kept.'); } catch (e) { failed(e); }
  };

  const scope = el('input', { type: 'text', id: 'export-vault-scope', placeholder: 'folder (empty: the whole vault)' });
  const cancel = button('Cancel', () => ctx.attempt('export', 'vault_export_cancel', {}), { id: 'export-vault-cancel', hidden: true });
  const vault = async () => {
    const destination = await ctx.attempt('dialog', 'save', { defaultPath: 'Zuvo export' });
    if (typeof destination !== 'string' || !destination) return;
    const off = ctx.listen('export://progress', ({ payload }) => { status.textContent = exportProgressText(payload); });
    cancel.hidden = false;
    try {
      const args = { vaultId: ctx.state.get('vaultId'), destination };
      if (scope.value.trim()) args.scope = scope.value;
      done(summaryText(await ctx.call('export', 'vault_export_markdown', args)));
    } catch (e) {
      if (e?.kind === 'Cancelled') done('Export cancelled; nothing was written.'); else failed(e);
    } finally {
      cancel.hidden = true;
      off?.();
    }
  };

  let calendar = null;
  const calendarLine = el('p', { id: 'export-calendar', class: 'small' });
  const importCalendar = async () => {
    const targetPath = await ctx.attempt('dialog', 'open', { options: { title: 'Read a calendar file', filters: [{ name: 'Calendar', extensions: ['ics'] }] } });
    if (typeof targetPath !== 'string' || !targetPath) return;
    try {
      calendar = await ctx.call('text-file', 'import_text_file', { targetPath });
      const events = (calendar.content.match(/^BEGIN:VEVENT/gm) ?? []).length;
      calendarLine.textContent = `${calendar.name}: ${events} events, ${calendar.content.length} characters.`;
      saveCalendar.hidden = false;
    } catch (e) { failed(e); }
  };
  const saveCalendar = button('Save the calendar as\u2026', async () => {
    if (!calendar) return;
    const targetPath = await ctx.attempt('dialog', 'save', { defaultPath: calendar.name || 'calendar.ics' });
    if (typeof targetPath !== 'string' || !targetPath) return;
    try { await ctx.call('text-file', 'export_text_file', { content: calendar.content, targetPath, overwrite: overwrite.checked }); done(`Saved ${targetPath}`); } catch (e) { failed(e); }
  }, { id: 'export-calendar-save', hidden: true });

  return el('div', { id: 'export' },
    el('h3', {}, 'This note'),
    button('Markdown file\u2026', markdown, { id: 'export-note-markdown' }),
    button('HTML file\u2026', html, { id: 'export-note-html' }),
    button('Markdown with attachments\u2026', () => toFolder(false), { id: 'export-note-attachments' }),
    button('HTML with attachments\u2026', () => toFolder(true), { id: 'export-note-html-attachments' }),
    button('Keep a version now', keepVersion, { id: 'export-note-snapshot' }),
    field('Replace an existing file', overwrite),
    el('h3', {}, 'This vault'),
    field('Only this folder', scope),
    button('Export the vault as Markdown\u2026', vault, { id: 'export-vault-start' }), cancel,
    el('h3', {}, 'Calendar file'),
    button('Read a calendar file\u2026', importCalendar, { id: 'export-calendar-import' }), saveCalendar, calendarLine,
    status);
}

registerView({ id: 'export', area: 'inspector', label: 'Export', order: 80, mount });
