import assert from 'node:assert/strict';
import { test } from 'node:test';

import { isBackupDue, runBackupPass, statusLine } from '../src/views/backup-schedule.js';
import { restoreSummary } from '../src/views/backup-restore.js';

const DAY = 86_400_000;
const HOUR = 3_600_000;
const base = { enabled: true, targetFolder: '/b', interval: 'daily', lastScheduledSuccessAt: null,
  lastBackupAttemptAt: null, lastBackupStatus: 'never' };

test('the due rule: intervals, the start of this opening, and the pause after a failure', () => {
  const now = 10_000 * DAY;
  const cases = [
    [{ enabled: false }, false],
    [{ targetFolder: null }, false],
    [{ targetFolder: '' }, false],
    [{}, true],
    [{ lastScheduledSuccessAt: now - (DAY - 1) }, false],
    [{ lastScheduledSuccessAt: now - DAY }, true],
    [{ interval: 'weekly', lastScheduledSuccessAt: now - 6 * DAY }, false],
    [{ interval: 'weekly', lastScheduledSuccessAt: now - 7 * DAY }, true],
    [{ interval: 'every-unlock', lastScheduledSuccessAt: now - 10 }, false],       // after this opening began
    [{ interval: 'every-unlock', lastScheduledSuccessAt: now - 2 * HOUR }, true],  // before it
    // After a failure: at least an hour, or the interval when that is longer.
    [{ interval: 'every-unlock', lastBackupStatus: 'failed', lastBackupAttemptAt: now - HOUR + 1 }, false],
    [{ interval: 'every-unlock', lastBackupStatus: 'failed', lastBackupAttemptAt: now - HOUR }, true],
    [{ interval: 'weekly', lastBackupStatus: 'failed', lastBackupAttemptAt: now - 6 * DAY }, false],
    [{ interval: 'weekly', lastBackupStatus: 'failed', lastBackupAttemptAt: now - 7 * DAY }, true],
    [{ lastBackupStatus: 'failed', lastBackupAttemptAt: null }, true],
  ];
  for (const [change, due] of cases) {
    assert.equal(isBackupDue({ ...base, ...change }, now, now - HOUR), due, JSON.stringify(change));
  }
});

function fakeHost(status, failures = {}) {
  const calls = [];
  const call = async (plugin, command, args) => {
    calls.push([command, args]);
    if (failures[command]) throw failures[command];
    if (command === 'backup_schedule_read') return status;
    if (command === 'backup_default_filename') return 'Zuvo backup 2026-01-31 0930.zuvo-backup';
    return null;
  };
  return { call, calls };
}

test('a pass backs up when due, records the outcome, and skips while another operation runs', async () => {
  const when = new Date(2026, 0, 31, 9, 30);
  const ok = fakeHost(base);
  assert.equal(await runBackupPass(ok.call, 'v', when, 0), 'backed-up');
  assert.deepEqual(ok.calls.map((c) => c[0]), ['backup_schedule_read', 'backup_default_filename', 'vault_export_backup', 'backup_schedule_record_result']);
  assert.deepEqual(ok.calls[1][1], { year: 2026, month: 1, day: 31, hour: 9, minute: 30 });
  assert.equal(ok.calls[2][1].destination, '/b/Zuvo backup 2026-01-31 0930.zuvo-backup');
  assert.deepEqual(ok.calls[3][1], { vaultId: 'v', success: true, writtenPath: '/b/Zuvo backup 2026-01-31 0930.zuvo-backup' });

  const busy = fakeHost(base, { vault_export_backup: { kind: 'AuthOperationInProgress' } });
  assert.equal(await runBackupPass(busy.call, 'v', when, 0), 'skipped');
  assert.equal(busy.calls.length, 3);

  const broken = fakeHost(base, { vault_export_backup: { kind: 'InvalidDestination' } });
  assert.equal(await runBackupPass(broken.call, 'v', when, 0), 'failed');
  assert.deepEqual(broken.calls[3][1], { vaultId: 'v', success: false, writtenPath: null });

  assert.equal(await runBackupPass(fakeHost({ ...base, enabled: false }).call, 'v', when, 0), 'disabled');
  assert.equal(await runBackupPass(fakeHost({ ...base, targetFolder: null }).call, 'v', when, 0), 'no-target');
  assert.equal(await runBackupPass(fakeHost({ ...base, lastScheduledSuccessAt: when.getTime() }).call, 'v', when, 0), 'not-due');
  assert.equal(await runBackupPass(fakeHost(base, { backup_schedule_read: { kind: 'io' } }).call, 'v', when, 0), undefined);
});

test('the status line and the restore summary', () => {
  const stamp = (ms) => (ms == null ? '\u2014' : `t${ms}`);
  assert.equal(statusLine({ lastBackupStatus: 'success', lastScheduledSuccessAt: 5 }, stamp), 'Last backup: t5');
  assert.equal(statusLine({ lastBackupStatus: 'failed', lastBackupAttemptAt: null }, stamp), 'Automatic backup failed: \u2014');
  assert.equal(statusLine({ lastBackupStatus: 'never' }, stamp), 'No automatic backup yet.');
  assert.match(restoreSummary({ notes: 1, attachments: 0, snapshots: 0, skipped: ['notes/x'], collided_vault_id: 'a' }),
    /1 damaged entries.*still in your vault list/);
});
