// The vault's preferences as the page last read them, in the shared state
// as "prefs": read at unlock, again after a setter of this page and after
// a sync merged another device's, so each view applies what is stored.
export function installPrefs(ctx) {
  let asked = 0;
  const reload = async () => {
    if (!ctx.state.get('unlocked')) return;
    const mine = ++asked;
    const prefs = await ctx.call('prefs', 'prefs_read', {}).catch(() => null);
    if (mine === asked && ctx.state.get('unlocked')) ctx.state.set('prefs', prefs ?? {});
  };
  ctx.reloadPrefs = reload;
  // Developer mode shows what is marked for developers only.
  ctx.state.watch('prefs', (prefs) => document.documentElement.classList.toggle('developer-mode', prefs?.developer_mode === true));
  ctx.state.watch('unlocked', (on) => { if (on) reload(); else ctx.state.set('prefs', null); });
  ctx.listen('zuvo://prefs-changed', reload);
  // Writes one preference through its setter, then reads them all again.
  ctx.setPref = async (setter, args) => {
    const out = await ctx.call('prefs', setter, args);
    await reload();
    return out;
  };
}
