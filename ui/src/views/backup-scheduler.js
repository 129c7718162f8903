// The scheduler of automatic backups: while an unlocked vault is shown it
// runs one pass at once and one every five minutes (a pass does not wait
// for the one before), and stops when the vault is locked or another one
// is shown. The first failure after a pass that did not fail is told.
import { registerView } from '../core/registry.js';
import { el } from '../core/dom.js';
import { runBackupPass } from './backup-schedule.js';

export const PASS_INTERVAL_MS = 300_000;
export const FAILED_NOTICE = 'Automatic backup failed. Check your backup folder in Settings \u2192 Storage.';

function mount(ctx) {
  const badge = el('span', { id: 'backup-scheduler', hidden: true });
  if (ctx.state.get('detached') || !ctx.state.get('unlocked') || !ctx.state.get('vaultId')) return badge;
  const vaultId = ctx.state.get('vaultId');
  const startedAt = Date.now();
  let previous;
  let stopped = false;
  const pass = async () => {
    const outcome = await runBackupPass((p, c, a) => ctx.call(p, c, a), vaultId, new Date(), startedAt);
    if (stopped || ctx.state.get('vaultId') !== vaultId) return;
    if (outcome === 'failed' && previous !== 'failed') ctx.say(FAILED_NOTICE);
    if (outcome !== undefined) previous = outcome;
  };
  const timer = setInterval(pass, PASS_INTERVAL_MS);
  pass();
  const stop = () => { stopped = true; clearInterval(timer); };
  const offUnlocked = ctx.state.watch('unlocked', (on) => { if (!on) { stop(); offUnlocked(); offVault(); } });
  const offVault = ctx.state.watch('vaultId', (id) => { if (id !== vaultId) { stop(); offUnlocked(); offVault(); } });
  return badge;
}

registerView({ id: 'backup-scheduler', area: 'toolbar', label: 'Automatic backups', order: 90, mount });
