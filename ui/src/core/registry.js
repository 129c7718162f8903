// The view registry. A view is one module under views/ that calls
// registerView once; the shell mounts every registered view into its area.
//
//   id      unique name, also the element id prefix ("view-<id>")
//   area    where it lives: 'vaults' (the locked screen), 'sidebar' (left
//           tabs), 'editor' (the centre), 'inspector' (right tabs) or
//           'settings' (pages of the settings dialog)
//   label   the tab or page title a person reads
//   order   position within its area (smaller first)
//   eager   mount at once rather than when first shown (background work)
//   mount(ctx) → Element   builds the view once; ctx is the shared context
//           (see context.js): ctx.call, ctx.listen, ctx.state, ctx.say, ...
const views = [];

export function registerView(view) {
  if (!view?.id || !view.area || typeof view.mount !== 'function') throw new Error('a view needs id, area and mount');
  if (views.some((v) => v.id === view.id)) throw new Error(`view ${view.id} registered twice`);
  views.push({ order: 100, ...view });
}

export function viewsIn(area) {
  return views.filter((v) => v.area === area).sort((a, b) => a.order - b.order || a.id.localeCompare(b.id));
}

export function allViews() { return [...views]; }
