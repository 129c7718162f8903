// The workspace the main pane shows, as "active_workspace" names it: the
// notes (the editor, also when nothing is stored), the home page or the
// saved views. A stored choice switches the pane at once and is the pane
// the window opens on; a text the page does not know counts as the notes.
export const WORKSPACES = [['notes', 'Notes'], ['home', 'Home'], ['views', 'Saved views']];

export function workspaceOf(prefs) {
  const w = prefs?.active_workspace;
  return WORKSPACES.some(([id]) => id === w) ? w : 'notes';
}

let stop = null;
// Called once the workspace is on the page (the panes need its editor area).
export function installWorkspaces(ctx) {
  stop?.();
  let shown = null;
  const apply = (prefs) => {
    if (!prefs || !ctx.state.get('unlocked')) return;
    const w = workspaceOf(prefs);
    if (w === shown) return;
    // The notes at start leave a pane that opened for its own reason (the
    // home page at start) where it is.
    const first = shown === null;
    shown = w;
    if (w === 'home') { ctx.closeViews?.(); ctx.openHome?.(); }
    else if (w === 'views') { ctx.closeHome?.(); ctx.openViews?.(); }
    else if (!first) { ctx.closeHome?.(); ctx.closeViews?.(); }
  };
  const unwatch = ctx.state.watch('prefs', apply);
  const unlock = ctx.state.watch('unlocked', (on) => { if (!on) shown = null; });
  stop = () => { unwatch(); unlock(); };
  apply(ctx.state.get('prefs'));
}
