// Automatic backups: the schedule panel of the storage settings, the due
// rule and one pass of the scheduler (backup-scheduler.js runs the passes).
// The core only stores the schedule and writes backups; whether one is due
// is decided here.
import { registerView } from '../core/registry.js';
import { showDateTime } from '../core/dates.js';
import { button, el, field } from '../core/dom.js';

const INTERVAL_MS = { 'every-unlock': 0, daily: 86_400_000, weekly: 604_800_000 };
const RETRY_FLOOR_MS = 3_600_000;

// Whether a backup is due at `now` for a schedule as backup_schedule_read
// answers it; `startedAt` is when this scheduler started (every-unlock runs
// once per opening of the vault).
export function isBackupDue(status, now, startedAt) {
  if (!status?.enabled || !status.targetFolder) return false;
  const interval = INTERVAL_MS[status.interval] ?? INTERVAL_MS.daily;
  if (status.lastBackupStatus === 'failed' && status.lastBackupAttemptAt != null &&
      now - status.lastBackupAttemptAt < Math.max(interval, RETRY_FLOOR_MS)) return false;
  const last = status.lastScheduledSuccessAt;
  if (status.interval === 'every-unlock') return last == null || last < startedAt;
  return last == null || now - last >= interval;
}

function joinPath(folder, name) {
  const sep = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

// One pass; answers its outcome ("disabled", "no-target", "not-due",
// "backed-up", "skipped", "failed") or undefined when it ended silently.
export async function runBackupPass(call, vaultId, now, startedAt) {
  let status;
  try { status = await call('backup', 'backup_schedule_read', { vaultId }); } catch { return undefined; }
  if (!status.enabled) return 'disabled';
  if (!status.targetFolder) return 'no-target';
  if (!isBackupDue(status, now.getTime(), startedAt)) return 'not-due';
  let destination;
  try {
    const name = await call('backup', 'backup_default_filename', {
      year: now.getFullYear(), month: now.getMonth() + 1, day: now.getDate(), hour: now.getHours(), minute: now.getMinutes(),
    });
    destination = joinPath(status.targetFolder, name);
  } catch { return undefined; }
  try {
    await call('backup', 'vault_export_backup', { vaultId, destination });
    await call('backup', 'backup_schedule_record_result', { vaultId, success: true, writtenPath: destination });
    return 'backed-up';
  } catch (e) {
    if (e?.kind === 'AuthOperationInProgress' || e?.kind === 'Cancelled') return 'skipped';
    try { await call('backup', 'backup_schedule_record_result', { vaultId, success: false, writtenPath: null }); } catch { /* the outcome stands */ }
    return 'failed';
  }
}

export function statusLine(status, stamp = (ms) => (ms == null ? '\u2014' : showDateTime(ms))) {
  if (status?.lastBackupStatus === 'success') return `Last backup: ${stamp(status.lastScheduledSuccessAt)}`;
  if (status?.lastBackupStatus === 'failed') return `Automatic backup failed: ${stamp(status.lastBackupAttemptAt)}`;
  return 'No automatic backup yet.';
}

function mount(ctx) {
  const vaultId = ctx.state.get('vaultId');
  const enabled = el('input', { type: 'checkbox', id: 'backup-schedule-enabled' });
  const interval = el('select', { id: 'backup-schedule-interval' },
    el('option', { value: 'every-unlock' }, 'Every unlock'), el('option', { value: 'daily' }, 'Daily'),
    el('option', { value: 'weekly' }, 'Weekly'));
  const folder = el('input', { type: 'text', id: 'backup-schedule-folder', readonly: true });
  const keep = el('input', { type: 'number', id: 'backup-schedule-keep', min: '1', max: '365', step: '1' });
  const line = el('p', { id: 'backup-schedule-status', class: 'muted', 'aria-live': 'polite' });
  const panel = el('div', { id: 'backup-schedule-panel', hidden: true });
  let shown;

  const show = (s) => {
    shown = s;
    enabled.checked = !!s.enabled;
    interval.value = s.interval;
    folder.value = s.targetFolder ?? '';
    keep.value = String(s.retentionN);
    line.textContent = statusLine(s);
  };
  const read = async () => {
    try { show(await ctx.call('backup', 'backup_schedule_read', { vaultId })); panel.hidden = false; return true; } catch { return false; }
  };
  const write = async (settings) => {
    const before = shown;
    show({ ...shown, ...settings });
    try {
      await ctx.call('backup', 'backup_schedule_write', { vaultId, settings });
    } catch {
      ctx.say('Could not save backup settings.');
      if (!(await read())) show(before);
    }
  };
  const current = () => ({ enabled: enabled.checked, interval: interval.value, targetFolder: folder.value || null,
    retentionN: shown.retentionN });
  enabled.addEventListener('change', () => write(current()));
  interval.addEventListener('change', () => write(current()));
  keep.addEventListener('change', () => {
    const n = Number(keep.value);
    if (!Number.isInteger(n) || n < 1) return;
    write({ ...current(), retentionN: n });
  });
  const pick = async () => {
    const picked = await ctx.attempt('dialog', 'open', { options: { directory: true, title: 'Choose a folder for automatic backups' } });
    if (typeof picked === 'string' && picked) { folder.value = picked; write(current()); }
  };
  read();
  panel.append(field('Automatic backups', enabled), field('Frequency', interval), field('Folder', folder),
    button('Choose folder\u2026', pick, { id: 'backup-schedule-pick' }), field('Keep last', keep), line);
  return panel;
}

registerView({ id: 'backup-schedule', area: 'settings', label: 'Storage', order: 60, mount });
