// The open note as a PDF file (printed by the web view, with the title and
// page numbers in the footer) or the selected text as a PNG image.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { workspaceLibs } from '../core/workspace-libs.js';

export function exportFileName(title, extension) {
  const stem = (title ?? '').replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_').trim() || 'Untitled';
  return `${stem}.${extension}`;
}

export function pdfErrorText(e) {
  const kind = e?.kind;
  if (kind === 'ExportInProgress') return 'Another PDF export is running.';
  if (kind === 'RenderTimeout') return 'The note could not be laid out for printing in time.';
  if (kind === 'PayloadMissing') return 'The export stopped because the vault was locked.';
  if (kind === 'InvalidDestination') return 'That folder cannot take the file.';
  if (kind === 'CaptureFailed') return `Printing failed (${e.detail?.capture_failure_kind ?? 'unknown'}).`;
  return null;
}

// Lines of text drawn on a white canvas, answered as PNG bytes.
export async function textToPng(text, documentRef = document) {
  const lines = text.split('\n').slice(0, 400);
  const canvas = documentRef.createElement('canvas');
  const pad = 24, lineHeight = 22;
  const g = canvas.getContext('2d');
  g.font = '16px sans-serif';
  const width = Math.min(4000, Math.max(200, ...lines.map((l) => g.measureText(l).width)) + 2 * pad);
  canvas.width = Math.ceil(width);
  canvas.height = lines.length * lineHeight + 2 * pad;
  g.fillStyle = '#fff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#222';
  g.font = '16px sans-serif';
  g.textBaseline = 'top';
  lines.forEach((l, i) => g.fillText(l, pad, pad + i * lineHeight));
  const blob = await new Promise((done) => canvas.toBlob(done, 'image/png'));
  return [...new Uint8Array(await blob.arrayBuffer())];
}

function mount(ctx) {
  const line = el('p', { id: 'note-print-status', class: 'muted', 'aria-live': 'polite' });
  const title = () => (ctx.state.get('notes') ?? []).find((n) => n.id === ctx.state.get('noteId'))?.title ?? null;
  const toPdf = async () => {
    const text = ctx.state.get('noteText');
    if (text === undefined || text === null) return;
    const targetPath = await ctx.attempt('dialog', 'save', {
      defaultPath: exportFileName(title(), 'pdf'), filters: [{ name: 'PDF document', extensions: ['pdf'] }],
    });
    if (typeof targetPath !== 'string' || !targetPath) return;
    const holder = document.createElement('div');
    const { renderHtml, sanitize } = workspaceLibs();
    holder.appendChild(sanitize(renderHtml(text)));
    line.textContent = 'Printing\u2026';
    try {
      await ctx.call('pdf-export', 'pdf_export_render', { html: holder.innerHTML, title: title(), targetPath, overwrite: true });
      line.textContent = `Saved ${targetPath}`;
    } catch (e) {
      line.textContent = pdfErrorText(e) ?? `PDF export failed: ${ctx.describe(e)}`;
    }
  };
  const toImage = async () => {
    const selected = String(window.getSelection?.() ?? '').trim() || (ctx.state.get('noteText') ?? '');
    if (!selected) return;
    const targetPath = await ctx.attempt('dialog', 'save', {
      defaultPath: exportFileName(title(), 'png'), filters: [{ name: 'PNG image', extensions: ['png'] }],
    });
    if (typeof targetPath !== 'string' || !targetPath) return;
    try {
      await ctx.call('notes', 'note_image_export', { imageBytes: await textToPng(selected), targetPath, overwrite: true });
      line.textContent = `Saved ${targetPath}`;
    } catch (e) {
      line.textContent = `Image export failed: ${ctx.describe(e)}`;
    }
  };
  return el('div', { id: 'note-print' },
    button('Export as PDF\u2026', toPdf, { id: 'note-print-pdf' }),
    button('Save selection as image\u2026', toImage, { id: 'note-print-image' }), line);
}

registerView({ id: 'note-print', area: 'inspector', label: 'Print', order: 80, mount });
