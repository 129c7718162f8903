// User activity for the auto-lock. On an X display the host reads the idle
// time itself; elsewhere (Wayland, no X server) the page's input reports
// are all it has. They are sent at most every ten seconds, and at once
// after a lock warning, so that any input in the short grace keeps the
// vault open.
export const REPORT_INTERVAL_MS = 10000;

export function activityReporter({ now, send, interval = REPORT_INTERVAL_MS }) {
  let last = -Infinity;
  return {
    // One input; answers whether it was reported.
    input() {
      const t = now();
      if (t - last < interval) return false;
      last = t;
      send();
      return true;
    },
    // The host is about to lock: the next input goes out without delay.
    warned() {
      last = -Infinity;
    },
  };
}

export function installActivity(ctx) {
  const reporter = activityReporter({
    now: () => Date.now(),
    send: () => ctx.call('vault-unlock', 'report_user_activity', {}).catch(() => {}),
  });
  for (const type of ['keydown', 'pointerdown', 'pointermove', 'wheel'])
    window.addEventListener(type, () => reporter.input(), { passive: true });
  ctx.listen('vault-lock-imminent', () => {
    reporter.warned();
    ctx.say('The vault locks in a moment for lack of activity: press a key or move the pointer to keep it open');
  });
  // After an idle lock the host hides the window and starts the page anew
  // in a fresh process; the fresh page shows the window again.
  ctx.call('screen-capture', 'screen_capture_show_protected', {}).catch((e) => ctx.fail(e));
}
