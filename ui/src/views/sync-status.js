// Sync of the open vault: the status line with a button to sync now and
// the head fingerprint to compare between devices, the conflicts waiting
// for a decision (read the server's version, keep this one), and the notes
// set aside in quarantine (read, restore as a new note, delete); what has
// not reached the server yet, and the reset that forgets this device's sync
// bookkeeping.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el } from '../core/dom.js';

const S = 'sync';
// How often the progress of a running sync is read again while it fetches.
const PROGRESS_POLL_MS = 400;

// The line of a run that writes the server's notes here; nothing between runs.
export function progressText(progress) {
  if (!progress || typeof progress !== 'object' || !progress.active) return '';
  return `Fetching ${progress.done} of ${progress.total}.`;
}

// Whether the progress is worth reading again: a sync is running (the
// background one the status reports, or one asked for here that has not
// answered yet), or a run of fetches has not ended.
export function progressWorthWatching(status, progress, asked = false) {
  return asked || (status?.state === 'syncing') || Boolean(progress?.active);
}

// A removal cut before the keys changed: the member is cut off from the
// server but still listed here.
const REMOVAL_INCOMPLETE = 'removal_incomplete:';

export function statusText(status) {
  if (!status || typeof status !== 'object') return '';
  switch (status.state) {
    case 'error':
      if (String(status.detail).startsWith(REMOVAL_INCOMPLETE)) {
        const who = String(status.detail).slice(REMOVAL_INCOMPLETE.length).trim();
        return `Removing a member did not complete. Remove them again to finish it: ${who}`;
      }
      if (status.detail === 'retired_keys_unreadable') {
        return 'Sync stopped: the vault’s file of former keys (vault.retired-keys in the vault’s folder) cannot be read, so this device cannot take the vault’s new keys. Check the disk and that file.';
      }
      return `Sync failed: ${status.detail}`;
    case 'conflicts': return `${status.count} conflict${status.count === 1 ? '' : 's'} to decide`;
    case 'uploads_blocked': return `Changes are not uploaded: ${status.detail}`;
    case 'not_enrolled': return 'This vault is not enrolled for sync.';
    case 'disabled': return 'Sync is not set up.';
    default: return `Sync: ${status.state}`;
  }
}

function mount(ctx) {
  const line = el('p', { id: 'sync-status-line' });
  const fingerprint = el('code', { id: 'sync-head-fingerprint' });
  const conflicts = el('ul', { id: 'sync-conflicts' });
  const quarantine = el('ul', { id: 'sync-quarantine' });
  const reader = el('pre', { id: 'sync-reader', class: 'sync-reader' });
  const pending = el('p', { id: 'sync-unsynced' });
  let editsText = '';
  const showPending = (progress) => {
    pending.textContent = [editsText, progressText(progress)].filter(Boolean).join(' ');
  };
  // While a sync runs, its progress is read again until it has ended.
  let watching = false;
  let asked = false;  // "Sync now" has not answered yet
  const watchProgress = async (status) => {
    if (watching) return;
    watching = true;
    try {
      let progress = await ctx.attempt(S, 'sync_materialisation_progress', {});
      showPending(progress);
      while (progressWorthWatching(status, progress, asked)) {
        await new Promise((resolve) => setTimeout(resolve, PROGRESS_POLL_MS));
        [status, progress] = await Promise.all([ctx.attempt(S, 'sync_status', {}),
          ctx.attempt(S, 'sync_materialisation_progress', {})]);
        showPending(progress);
      }
    } finally {
      watching = false;
    }
  };

  const refresh = async () => {
    const status = await ctx.attempt(S, 'sync_status', {});
    line.textContent = statusText(status);
    const head = await ctx.attempt(S, 'sync_head_fingerprint', {});
    fingerprint.textContent = typeof head === 'string' ? head : 'no head yet';
    const ids = await ctx.attempt(S, 'sync_pending_conflicts', {});
    conflicts.replaceChildren(...(Array.isArray(ids) ? ids.map((id) => el('li', { class: 'sync-conflict' },
      el('code', {}, id), ' ',
      button('Read the server\'s version', async () => {
        const text = await ctx.attempt(S, 'sync_take_conflict', { originalIdHex: id });
        if (typeof text === 'string') reader.textContent = text;
      }, { id: `sync-conflict-read-${id}` }),
      button('Keep this device\'s version', async () => {
        if ((await ctx.attempt(S, 'sync_resolve_conflict', { originalIdHex: id })) !== undefined) {
          reader.textContent = '';
          ctx.say('Conflict resolved; this version goes out with the next sync.');
          refresh();
        }
      }, { id: `sync-conflict-keep-${id}` }))) : []));
    const edits = await ctx.attempt(S, 'sync_unsynced_edits', {});
    const progress = await ctx.attempt(S, 'sync_materialisation_progress', {});
    const parts = [];
    if (edits && edits.tracking) {
      const n = edits.note_ids.length;
      parts.push(n === 0 ? 'Every note is on the server.' : `${n} note${n === 1 ? '' : 's'} not yet on the server.`);
      if (edits.credential_pending) parts.push('The new password waits for upload.');
    }
    editsText = parts.join(' ');
    showPending(progress);
    if (progressWorthWatching(status, progress, asked)) watchProgress(status);
    const rows = await ctx.attempt(S, 'sync_list_quarantine', {});
    quarantine.replaceChildren(...(Array.isArray(rows) ? rows.map((row) => el('li', { class: 'sync-quarantined' },
      el('code', {}, row.file_name), ' ',
      button('Read', async () => {
        const text = await ctx.attempt(S, 'sync_read_quarantine', { fileName: row.file_name });
        if (typeof text === 'string') reader.textContent = text;
      }, { id: `sync-quarantine-read-${row.note_id_hex}` }),
      button('Restore', async () => {
        const id = await ctx.attempt(S, 'sync_restore_quarantine', { fileName: row.file_name });
        if (typeof id === 'string') {
          ctx.say('Restored as a new note.');
          refresh();
        }
      }, { id: `sync-quarantine-restore-${row.note_id_hex}` }),
      button('Delete', async () => {
        if (!(await confirmDialog('Delete from quarantine', `Delete ${row.file_name} for good?`, 'Delete'))) return;
        if ((await ctx.attempt(S, 'sync_delete_quarantine', { fileName: row.file_name })) !== undefined) refresh();
      }, { id: `sync-quarantine-delete-${row.note_id_hex}` }))) : []));
  };

  const syncNow = button('Sync now', async () => {
    asked = true;
    watchProgress(undefined);
    let status;
    try {
      status = await ctx.attempt(S, 'sync_now', {});
    } finally {
      asked = false;
    }
    if (status) line.textContent = statusText(status);
    refresh();
  }, { id: 'sync-now' });

  const reset = button('Forget sync state on this device', async () => {
    if (!(await confirmDialog('Reset sync on this device',
      'This device forgets its sync token, sync state, queued deletions and conflict copies. Notes stay. Enrol again to sync.',
      'Reset'))) return;
    if ((await ctx.attempt(S, 'sync_reset_local', {})) !== undefined) {
      ctx.say('Sync state forgotten on this device.');
      refresh();
    }
  }, { id: 'sync-reset-local' });

  ctx.state.watch('unlocked', refresh);
  ctx.listen('sync://status-changed', refresh);
  ctx.listen('sync://changed', refresh);
  ctx.listen('sync://integrity-alert', () => ctx.say('The server answered with a vault head that does not verify; nothing was applied.'));
  refresh();
  return el('section', { id: 'sync-status' },
    el('div', { class: 'row' }, line, syncNow),
    pending,
    el('p', {}, 'Head: ', fingerprint),
    el('h3', {}, 'Conflicts'), conflicts,
    el('h3', {}, 'Quarantine'), quarantine,
    reader,
    el('div', { class: 'row' }, reset));
}

registerView({ id: 'sync-status', area: 'sidebar', label: 'Sync', order: 80, mount });
