// Debounce: the last call within `ms` runs once the calls pause; flush()
// runs a pending call now, cancel() drops it.
export function debounce(fn, ms, timers = globalThis) {
  let handle = null;
  let pending = null;
  const run = () => {
    handle = null;
    const args = pending;
    pending = null;
    return fn(...args);
  };
  const wrapped = (...args) => {
    pending = args;
    if (handle !== null) timers.clearTimeout(handle);
    handle = timers.setTimeout(run, ms);
  };
  wrapped.flush = () => {
    if (handle === null) return undefined;
    timers.clearTimeout(handle);
    return run();
  };
  wrapped.cancel = () => {
    if (handle !== null) timers.clearTimeout(handle);
    handle = null;
    pending = null;
  };
  return wrapped;
}

// Runs `fn` with the latest answer only: an older call that ends after a
// newer one has started is dropped (search as one types).
export function latestOnly(fn) {
  let generation = 0;
  return async (...args) => {
    const mine = ++generation;
    const value = await fn(...args);
    return mine === generation ? { current: true, value } : { current: false };
  };
}

// Runs `fn` as named work on the page's own timeline: a performance measure
// "zuvo:<name>" over its run (until its promise settles, when it answers
// one), so a window run can tell where the time of a keystroke went. Old
// measures of a name are dropped now and then, so a long session holds few.
const KEPT_MEASURES = 5000;
const measured = new Map();
export function timed(name, fn) {
  const perf = globalThis.performance;
  if (!perf?.measure) return fn();
  const start = perf.now();
  const end = () => {
    const n = (measured.get(name) ?? 0) + 1;
    if (n > KEPT_MEASURES) perf.clearMeasures(`zuvo:${name}`);
    measured.set(name, n > KEPT_MEASURES ? 1 : n);
    perf.measure(`zuvo:${name}`, { start });
  };
  let out;
  try { out = fn(); } catch (e) { end(); throw e; }
  if (out && typeof out.then === 'function') return out.finally(end);
  end();
  return out;
}
