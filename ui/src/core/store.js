// A small observable state shared by the views: set(key, value) notifies
// the subscribers of that key; emit/on carry one-off interface actions
// ("open-note", "notes-changed") between views.
export function createStore(initial = {}) {
  const values = { ...initial };
  const subs = new Map();
  const handlers = new Map();
  const add = (map, key, fn) => {
    if (!map.has(key)) map.set(key, new Set());
    map.get(key).add(fn);
    return () => map.get(key).delete(fn);
  };
  return {
    get: (key) => values[key],
    set(key, value) {
      if (Object.is(values[key], value)) return;
      values[key] = value;
      for (const fn of [...(subs.get(key) ?? [])]) fn(value);
    },
    watch: (key, fn) => add(subs, key, fn),
    on: (name, fn) => add(handlers, name, fn),
    emit(name, detail) {
      for (const fn of [...(handlers.get(name) ?? [])]) fn(detail);
    },
  };
}
