// Restoring a vault from a backup file, from the locked screen: the file
// is checked and copied into a new vault folder; when the vault is here
// already the person chooses to keep both, and damaged files can be
// salvaged.
import { registerView } from '../core/registry.js';
import { button, el, modal } from '../core/dom.js';
import { progressText } from './backup-export.js';

export const KEPT_NOTICE = 'The previously existing copy of this vault is still in your vault list. Once you confirm the restored vault opens, you can remove the old one from the vault list (it will ask you to type DELETE).';

export function restoreSummary(outcome) {
  let text = `Restored ${outcome.notes} notes, ${outcome.attachments} attachments and ${outcome.snapshots} snapshots.`;
  if (outcome.skipped?.length) text += ` ${outcome.skipped.length} damaged entries were left out.`;
  if (outcome.collided_vault_id) text += ` ${KEPT_NOTICE}`;
  return text;
}

const FAILURES = {
  NotABackupFile: 'This is not a Zuvo backup file.',
  FutureVersionBackup: 'This backup comes from a newer version of Zuvo.',
  DamagedBackup: 'This backup is damaged.',
  MissingVaultMeta: 'This backup holds no vault.',
  InvalidVaultMeta: 'The vault in this backup cannot be read.',
};

function mount(ctx) {
  const line = el('p', { id: 'backup-restore-status', class: 'muted', 'aria-live': 'polite' });
  const salvage = el('input', { type: 'checkbox', id: 'backup-restore-salvage' });
  // Cancel is there only while a restore runs.
  const cancel = button('Cancel', () => ctx.attempt('backup', 'backup_cancel', {}), { id: 'backup-restore-cancel', hidden: true });
  const run = async (source, options) => {
    const off = ctx.listen('backup://progress', ({ payload }) => { line.textContent = progressText(payload); });
    cancel.hidden = false;
    try {
      const outcome = await ctx.call('backup', 'vault_restore_backup', { source, options });
      line.textContent = restoreSummary(outcome);
      ctx.refreshVaults?.();
    } catch (e) {
      if (e?.kind === 'VaultAlreadyExists') {
        const intent = await modal('This vault is already here', (close) => el('div', {},
          el('p', {}, 'A vault with the same identity is already in your vault list.'),
          el('div', { class: 'row' },
            button('Keep both', () => close('keep-both'), { 'data-role': 'confirm' }),
            button('Restore, then replace existing\u2026', () => close('replace-existing')),
            button('Cancel', () => close(undefined)))));
        if (intent) return run(source, { ...options, on_collision: intent });
        line.textContent = '';
      } else {
        line.textContent = FAILURES[e?.kind] ?? `Restore failed: ${ctx.describe(e)}`;
      }
    } finally {
      cancel.hidden = true;
      off?.();
    }
  };
  const start = async () => {
    const source = await ctx.attempt('dialog', 'open', { options: { title: 'Restore from backup', filters: [{ name: 'Zuvo backup', extensions: ['zuvo-backup'] }] } });
    if (typeof source === 'string' && source) run(source, { salvage: salvage.checked });
  };
  return el('div', { id: 'backup-restore' }, button('Restore from backup\u2026', start, { id: 'backup-restore-start' }),
    el('label', { for: 'backup-restore-salvage' }, salvage, ' Restore what can be read from a damaged file'),
    cancel, line);
}

registerView({ id: 'backup-restore', area: 'vaults', label: 'Restore', order: 80, mount });
