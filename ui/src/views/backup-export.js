// Backing a vault up by hand: the file dialog proposes the default name,
// the progress of the copy, blob and verify phases is shown as it comes,
// and the export can be cancelled.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';

export function progressText(p) {
  const phase = { copy: 'Copying vault files', blobs: 'Copying attachments', verify: 'Verifying', restore: 'Restoring' }[p?.phase] ?? p?.phase;
  return `${phase}: ${p.done} of ${p.total}`;
}

function mount(ctx) {
  const line = el('p', { id: 'backup-export-status', class: 'muted', 'aria-live': 'polite' });
  const cancel = button('Cancel', () => ctx.attempt('backup', 'backup_cancel', {}), { id: 'backup-export-cancel', hidden: true });
  const start = async () => {
    const now = new Date();
    const name = await ctx.attempt('backup', 'backup_default_filename', {
      year: now.getFullYear(), month: now.getMonth() + 1, day: now.getDate(), hour: now.getHours(), minute: now.getMinutes(),
    });
    if (!name) return;
    const destination = await ctx.attempt('dialog', 'save', { defaultPath: name });
    if (typeof destination !== 'string' || !destination) return;
    const off = ctx.listen('backup://progress', ({ payload }) => { line.textContent = progressText(payload); });
    cancel.hidden = false;
    try {
      const counts = await ctx.call('backup', 'vault_export_backup', { vaultId: ctx.state.get('vaultId'), destination });
      line.textContent = `Backup verified: ${counts.notes} notes, ${counts.attachments} attachments, ${counts.snapshots} snapshots.`;
    } catch (e) {
      line.textContent = e?.kind === 'Cancelled' ? 'Backup cancelled.' : `Backup failed: ${ctx.describe(e)}`;
    } finally {
      cancel.hidden = true;
      off?.();
    }
  };
  return el('div', { id: 'backup-export' }, button('Back up this vault\u2026', start, { id: 'backup-export-start' }), cancel, line);
}

registerView({ id: 'backup-export', area: 'settings', label: 'Backup', order: 61, mount });
