// Command channel and event bridge of the desktop host.
const listeners = new Map();
let nextId = 1;

export async function invoke(cmd, args = {}) {
  const response = await fetch('ipc://localhost/' + encodeURIComponent(cmd), {
    method: 'POST',
    body: JSON.stringify(args),
  });
  const text = await response.text();
  const value = text.length ? JSON.parse(text) : null;
  if (!response.ok) throw value;
  return value;
}

export function listen(name, handler) {
  const id = nextId++;
  if (!listeners.has(name)) listeners.set(name, new Map());
  listeners.get(name).set(id, handler);
  return () => listeners.get(name)?.delete(id);
}

// The host delivers events by calling this.
window.__ZUVO_IPC__ = {
  event(name, payload) {
    for (const handler of listeners.get(name)?.values() ?? []) {
      try { handler({ event: name, payload }); } catch (e) { console.error(e); }
    }
  },
  invoke,
  listen,
};
