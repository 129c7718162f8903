// The context every view receives: the command client, events, the shared
// state and the status line.
import { call, invoke, listen, isUnavailable } from './ipc.js';
import { createStore } from './store.js';
import { describe } from './text.js';
import { errorKind } from './messages.js';

export function createContext(statusLine) {
  const state = createStore({ unlocked: false, vaultId: null, noteId: null, notes: [], detached: null });
  const say = (text, kind = 'info') => {
    statusLine.textContent = text;
    statusLine.dataset.kind = kind;
  };
  // A command refused because the vault locked meanwhile (the idle lock):
  // the interface goes back to the locked screen, unless it already has (a
  // view that saw the lock first has said why, and that sentence stays).
  const LOCKED = new Set(['SlotNotUnlocked', 'VaultNotUnlocked', 'NotUnlocked', 'Locked']);
  // The last errors with their kinds, for the diagnostics page.
  const errors = [];
  // Counts the changes between locked and unlocked.
  let sessions = 0;
  state.watch('unlocked', () => { sessions += 1; });
  const fail = (e) => {
    // Once the interface shows the vault locked, a command the lock refused
    // says nothing new: the sentence saying why it locked stays.
    if (!(LOCKED.has(e?.kind) && !state.get('unlocked'))) say(describe(e), 'error');
    errors.unshift({ at: new Date().toISOString(), kind: errorKind(e), detail: e?.detail ?? null, sentence: describe(e) });
    errors.length = Math.min(errors.length, 20);
    state.set('errors', [...errors]);
    if (LOCKED.has(e?.kind) && state.get('unlocked')) {
      // An answer given before a lock and a new unlock speaks of the old
      // session: it locks nothing.
      const asked = sessions;
      call('vault-unlock', 'vault_is_unlocked', {}).then((on) => {
        if (on === false && state.get('unlocked') && asked === sessions) { state.set('unlocked', false); say('The vault was locked'); }
      }).catch(() => {});
    }
  };
  // Runs a command and shows its failure in the status line; answers
  // undefined on failure.
  const attempt = async (plugin, command, args) => {
    try { return await call(plugin, command, args); } catch (e) { fail(e); return undefined; }
  };
  return { call, invoke, listen, isUnavailable, state, say, fail, attempt, describe };
}
