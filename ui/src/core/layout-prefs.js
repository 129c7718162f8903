// What the layout preferences change in the workspace: the widths of the
// side panels and whether each is folded away, the tabs of the left bar
// and of the right panel (their order and the hidden ones), and the right
// panel's tab at start.
const listOf = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);

// The stored layout, with the built-in widths (in pixels) where none is.
export function panelLayout(stored) {
  const num = (v, d) => (Number.isInteger(v) && v >= 120 && v <= 900 ? v : d);
  return {
    left: num(stored?.left_width, 272), right: num(stored?.right_width, 256),
    leftCollapsed: stored?.left_collapsed === true, rightCollapsed: stored?.right_collapsed === true,
  };
}

export function installLayout(ctx, { workspace, sidebar, inspector }) {
  let activeShown = false;
  const apply = (prefs) => {
    if (!prefs) return;
    const l = panelLayout(prefs.editor_layout);
    workspace.style.setProperty('--left-width', `${l.left}px`);
    workspace.style.setProperty('--right-width', `${l.right}px`);
    workspace.classList.toggle('left-collapsed', l.leftCollapsed);
    workspace.classList.toggle('right-collapsed', l.rightCollapsed);
    sidebar.arrange(listOf(prefs.bar_items_order), listOf(prefs.hidden_bar_items));
    inspector.arrange(listOf(prefs.right_panel_tab_order), listOf(prefs.right_panel_hidden_tabs));
    // The right panel's tab at start, once.
    const active = prefs.right_panel_active_tab;
    if (!activeShown && typeof active === 'string' && inspector.ids.some(([id]) => id === active) && !listOf(prefs.right_panel_hidden_tabs).includes(active)) inspector.show(active);
    activeShown = true;
  };
  ctx.state.watch('prefs', apply);
  apply(ctx.state.get('prefs'));
  // Folding a side panel away and back, kept in the layout.
  ctx.togglePanel = async (side) => {
    const l = panelLayout(ctx.state.get('prefs')?.editor_layout);
    const layout = { left_width: l.left, right_width: l.right, left_collapsed: l.leftCollapsed, right_collapsed: l.rightCollapsed };
    layout[`${side}_collapsed`] = !layout[`${side}_collapsed`];
    try { await ctx.setPref('set_editor_layout', { layout }); } catch (e) { ctx.fail(e); }
  };
  ctx.setPanelWidths = async (left, right) => {
    const l = panelLayout(ctx.state.get('prefs')?.editor_layout);
    const layout = { left_width: left ?? l.left, right_width: right ?? l.right, left_collapsed: l.leftCollapsed, right_collapsed: l.rightCollapsed };
    try { await ctx.setPref('set_editor_layout', { layout }); } catch (e) { ctx.fail(e); }
  };
  ctx.panelTabs = { left: sidebar.ids, right: inspector.ids };
}
