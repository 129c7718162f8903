// The page's colours: a built-in theme by name, or light or dark as the
// desktop prefers when none is chosen ("system"); over it the chosen custom
// theme's palette, set whole on the root element (its variables are the
// ones every style sheet uses).
import { sanitisedEntries } from './palette.js';

export const BUILT_IN_THEMES = ['light', 'dark', 'amoled'];

// The theme the page shows for a stored choice.
export function resolvedTheme(choice, prefersDark) {
  return BUILT_IN_THEMES.includes(choice) ? choice : (prefersDark ? 'dark' : 'light');
}

let applied = [];
export function applyPalette(palette, root = document.documentElement) {
  for (const name of applied) root.style.removeProperty(name);
  applied = [];
  for (const [name, value] of sanitisedEntries(palette)) {
    root.style.setProperty(name, value);
    applied.push(name);
  }
}

export function installTheme(ctx) {
  const media = window.matchMedia?.('(prefers-color-scheme: dark)');
  let customShown = null;
  const apply = async () => {
    const prefs = ctx.state.get('prefs') ?? {};
    document.documentElement.dataset.theme = resolvedTheme(prefs.theme, media?.matches === true);
    const custom = prefs.custom_theme ?? null;
    if (custom === customShown) return;
    customShown = custom;
    if (custom === null) { applyPalette({}); return; }
    try {
      const palette = await ctx.call('themes', 'themes_read', { name: custom });
      if (customShown === custom) applyPalette(palette);
    } catch {
      if (customShown !== custom) return;
      applyPalette({});
      ctx.say(`The theme "${custom}" is not in this vault any more; the built-in colours are shown.`, 'error');
    }
  };
  ctx.state.watch('prefs', apply);
  media?.addEventListener?.('change', apply);
  // A sync that brought another device's themes: the chosen one may have changed.
  ctx.listen('zuvo://themes-changed', () => { customShown = undefined; apply(); });
  ctx.reapplyTheme = () => { customShown = undefined; return apply(); };
  apply();
}
