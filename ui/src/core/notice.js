// A notice that hides itself `ms` after it was last raised: each raise shows
// the text and starts the wait anew; dismiss() hides it at once.
import { debounce } from './timing.js';

export function timedNotice({ show, hide }, ms, timers = globalThis) {
  const later = debounce(hide, ms, timers);
  return {
    raise(text) {
      show(text);
      later();
    },
    dismiss() {
      later.cancel();
      hide();
    },
  };
}
