// This platform gives the host no last-input time: the page reports use, at
// most every ten seconds, so the idle lock counts from the last keystroke.
export function installActivity(ctx) {
  let lastReport = 0;
  const activity = () => {
    const now = Date.now();
    if (now - lastReport < 10000) return;
    lastReport = now;
    ctx.call('vault-unlock', 'report_user_activity', {}).catch(() => {});
  };
  for (const type of ['keydown', 'pointerdown', 'wheel']) window.addEventListener(type, activity, { passive: true });
  ctx.listen('vault-lock-imminent', () => ctx.say('The vault locks in a moment for lack of activity'));
  ctx.call('screen-capture', 'screen_capture_show_protected', {}).catch((e) => ctx.fail(e));
}
