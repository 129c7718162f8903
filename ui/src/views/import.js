// Importing into the unlocked vault: another vault or a backup opened
// read-only as a source (its notes browsed and picked, the attachments they
// name re-sealed, its dictionary merged), plain text files browsed from a
// folder, and the import hold that keeps the vault from its idle lock while
// an import runs. On the locked screen: the repair of a default vault
// folder left with residue and no vault in it.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el, field, wipe } from '../core/dom.js';
import { splitFrontmatter } from '../core/text.js';

const HOLD_RENEW_MS = 30000;
const ATTACHMENT_ID = /\b[0-9a-f]{64}\b/g;

export function titleOf(text) {
  const first = (text.split('\n').find((l) => l.trim() !== '') ?? '').replace(/^#+\s*/, '').trim();
  return first || 'Imported note';
}

// A text that has its own front matter (a note of another vault, a
// Markdown file written elsewhere) is created as it is; a bare text gets
// front matter titled from its first line.
function createImported(ctx, text) {
  if (splitFrontmatter(text).frontmatter !== null) return ctx.createNoteText?.(text);
  return ctx.createNote?.(titleOf(text), '', text);
}

export function attachmentIdsIn(text) {
  return [...new Set(text.match(ATTACHMENT_ID) ?? [])];
}

// Runs `work` with the hold set and renewed, and cleared at the end.
async function withHold(ctx, work) {
  await ctx.attempt('importer', 'import_set_hold', { active: true });
  const timer = setInterval(() => ctx.attempt('importer', 'import_set_hold', { active: true }), HOLD_RENEW_MS);
  try {
    return await work();
  } finally {
    clearInterval(timer);
    await ctx.attempt('importer', 'import_set_hold', { active: false });
  }
}

function mount(ctx) {
  const status = el('p', { id: 'import-status', class: 'muted', 'aria-live': 'polite' });
  const vaultPick = el('select', { id: 'import-vault' });
  const secret = el('input', { type: 'password', id: 'import-secret', autocomplete: 'off' });
  const usePhrase = el('input', { type: 'checkbox', id: 'import-use-phrase' });
  const notes = el('ul', { id: 'import-notes', class: 'plain-list' });
  const files = el('ul', { id: 'import-files', class: 'plain-list' });
  let source = null;  // { id, backup }

  const credential = () => {
    const text = secret.value;
    wipe(secret);
    return usePhrase.checked ? { recoveryPhrase: text } : { password: text };
  };
  const showNotes = async () => {
    notes.replaceChildren();
    const ids = await ctx.call('importer', 'import_source_list_notes', { sourceVaultId: source.id });
    for (const id of ids) {
      const box = el('input', { type: 'checkbox', 'data-note': id });
      notes.append(el('li', {}, el('label', {}, box, ' ', id)));
    }
    status.textContent = `${ids.length} notes in the source.`;
  };
  const open = async (backupPath) => {
    try {
      if (backupPath) {
        const id = await ctx.call('importer', 'import_source_open_backup', { backupPath, ...credential() });
        source = { id, backup: true };
      } else {
        const id = vaultPick.value;
        await ctx.call('importer', 'import_source_open', { sourceVaultId: id, ...credential() });
        source = { id, backup: false };
      }
      await showNotes();
    } catch (e) {
      status.textContent = `The source did not open: ${ctx.describe(e)}`;
    }
  };
  const close = async () => {
    if (!source) return;
    const command = source.backup ? 'import_source_close_backup' : 'import_source_close';
    await ctx.attempt('importer', command, { sourceVaultId: source.id });
    source = null;
    notes.replaceChildren();
    status.textContent = 'Source closed.';
  };
  const importPicked = () => withHold(ctx, async () => {
    if (!source) return;
    const picked = [...notes.querySelectorAll('input[data-note]:checked')].map((b) => b.dataset.note);
    let count = 0;
    for (const noteId of picked) {
      let text = await ctx.call('importer', 'import_source_read_note', { sourceVaultId: source.id, noteId });
      for (const attachmentId of attachmentIdsIn(text)) {
        const sealed = await ctx.attempt('importer', 'import_source_reseal_attachment',
          { sourceVaultId: source.id, attachmentId });
        if (sealed?.target_id) text = text.split(attachmentId).join(sealed.target_id);
      }
      await createImported(ctx, text);
      count += 1;
      status.textContent = `Imported ${count} of ${picked.length} notes\u2026`;
    }
    status.textContent = `Imported ${count} notes.`;
  });
  const mergeDictionary = async () => {
    if (!source) return;
    const r = await ctx.attempt('importer', 'import_source_merge_dictionary', { sourceVaultId: source.id });
    if (r) status.textContent = `Added ${r.added} of ${r.read} dictionary words.`;
  };
  const pickBackup = async () => {
    const path = await ctx.attempt('dialog', 'open', { options: { title: 'Import from backup', filters: [{ name: 'Zuvo backup', extensions: ['zuvo-backup'] }] } });
    if (typeof path === 'string' && path) open(path);
  };
  const browse = async (root, path) => {
    files.replaceChildren();
    const entries = await ctx.attempt('importer', 'import_read_dir', { root, path });
    for (const entry of entries ?? []) {
      const full = `${path.replace(/\/$/, '')}/${entry.name}`;
      const usable = entry.link === null || entry.link.status === 'followable';
      const item = el('li', {}, entry.is_dir ? `${entry.name}/` : entry.name);
      if (usable && entry.is_dir) item.append(' ', button('Open', () => browse(root, full)));
      if (usable && !entry.is_dir && /\.(md|markdown|txt)$/i.test(entry.name))
        item.append(' ', button('Import', () => withHold(ctx, async () => {
          const text = await ctx.attempt('importer', 'import_read_file', { root, path: full });
          if (typeof text === 'string') {
            await createImported(ctx, text);
            status.textContent = `Imported ${entry.name}.`;
          }
        })));
      files.append(item);
    }
  };
  const pickFolder = async () => {
    const root = await ctx.attempt('dialog', 'open', { options: { title: 'Import plain files', directory: true } });
    if (typeof root === 'string' && root) browse(root, root);
  };
  const fillVaults = async () => {
    const vaults = (await ctx.attempt('vault-unlock', 'vault_list')) ?? [];
    const active = ctx.state.get('vaultId');
    vaultPick.replaceChildren(...vaults.filter((v) => v.id !== active).map((v) => el('option', { value: v.id }, v.label || v.id)));
  };
  ctx.state.watch('unlocked', fillVaults);
  fillVaults();

  return el('div', { id: 'import' },
    el('h3', {}, 'Another vault or a backup'),
    field('Vault', vaultPick),
    field('Password or recovery phrase', secret),
    el('label', { for: 'import-use-phrase' }, usePhrase, ' This is the recovery phrase'),
    el('div', { class: 'row' },
      button('Open vault', () => open(null), { id: 'import-open' }),
      button('Open backup\u2026', pickBackup, { id: 'import-open-backup' }),
      button('Close source', close, { id: 'import-close' })),
    notes,
    el('div', { class: 'row' },
      button('Import picked notes', importPicked, { id: 'import-notes-run' }),
      button('Merge dictionary', mergeDictionary, { id: 'import-merge-dictionary' })),
    el('h3', {}, 'Plain files'),
    button('Choose a folder\u2026', pickFolder, { id: 'import-files-pick' }),
    files, status);
}

// The locked screen offers a repair when the default vault folder holds
// residue without a vault.
function mountRepair(ctx) {
  const line = el('p', { id: 'vault-repair-status', class: 'muted', 'aria-live': 'polite' });
  const run = button('Repair vault folder\u2026', async () => {
    const sure = await confirmDialog('Repair the vault folder',
      'The default vault folder holds leftover files but no vault. Remove them?', 'Remove');
    if (!sure) return;
    try {
      const removed = await ctx.call('vault-repair', 'vault_repair', {});
      line.textContent = `Removed ${removed} leftover entries.`;
      run.hidden = true;
    } catch (e) {
      line.textContent = e?.kind === 'PartialDelete'
        ? `${e.detail?.remaining_count} entries could not be removed.`
        : `Repair failed: ${ctx.describe(e)}`;
    }
  }, { id: 'vault-repair-run', hidden: true });
  ctx.attempt('vault-repair', 'vault_residue_scan', {}).then((count) => {
    if (count > 0) {
      run.hidden = false;
      line.textContent = `${count} leftover entries in the vault folder.`;
    }
  });
  return el('div', { id: 'vault-repair' }, run, line);
}

registerView({ id: 'import', area: 'settings', label: 'Import', order: 60, mount });
registerView({ id: 'vault-repair', area: 'vaults', label: 'Repair', order: 90, mount: mountRepair });
