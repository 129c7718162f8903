// Command channel and event bridge of the desktop host.
const listeners = new Map();
let nextId = 1;

// Arguments already written as JSON where they were made (a note's index
// entry, built in the index worker for a long note): sent as written, not
// copied back and encoded again. Read as JSON, they are the arguments.
export class EncodedArgs {
  constructor(json) { this.json = json; }
  toJSON() { return JSON.parse(this.json); }
}

// Calls "plugin:<plugin>|<command>" (or a bare command name) and answers its
// reply; a refused call throws the host's error record.
export async function invoke(cmd, args = {}) {
  const response = await fetch('ipc://localhost/' + encodeURIComponent(cmd), {
    method: 'POST',
    body: args instanceof EncodedArgs ? args.json : JSON.stringify(args),
  });
  const text = await response.text();
  const value = text.length ? JSON.parse(text) : null;
  if (!response.ok) throw value;
  return value;
}

export const call = (plugin, command, args) => invoke(`plugin:${plugin}|${command}`, args);

export function listen(name, handler) {
  const id = nextId++;
  if (!listeners.has(name)) listeners.set(name, new Map());
  listeners.get(name).set(id, handler);
  return () => listeners.get(name)?.delete(id);
}

export function deliver(name, payload) {
  for (const handler of listeners.get(name)?.values() ?? []) {
    try { handler({ event: name, payload }); } catch (e) { console.error(e); }
  }
}

// A host reports a command it has no handler for in plain words; such
// commands show as unavailable rather than as failures.
export function isUnavailable(error) {
  const text = typeof error === 'string' ? error : error?.message ?? '';
  return /not (found|handled|allowed by ACL)|no such command|unknown command/i.test(text) ||
    (error && typeof error === 'object' && error.kind === 'NotBuiltForThisPlatform');
}

// The host delivers events by calling this.
if (typeof window !== 'undefined') {
  window.__ZUVO_IPC__ = { event: deliver, invoke, listen };
}
