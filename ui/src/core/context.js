// The context every view receives: the command client, events, the shared
// state and the status line.
import { call, invoke, listen, isUnavailable } from './ipc.js';
import { createStore } from './store.js';
import { describe } from './text.js';

export function createContext(statusLine) {
  const state = createStore({ unlocked: false, vaultId: null, noteId: null, notes: [], detached: null });
  const say = (text, kind = 'info') => {
    statusLine.textContent = text;
    statusLine.dataset.kind = kind;
  };
  const fail = (e) => say(describe(e), 'error');
  // Runs a command and shows its failure in the status line; answers
  // undefined on failure.
  const attempt = async (plugin, command, args) => {
    try { return await call(plugin, command, args); } catch (e) { fail(e); return undefined; }
  };
  return { call, invoke, listen, isUnavailable, state, say, fail, attempt, describe };
}
