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
