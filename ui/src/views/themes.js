// Custom themes of the vault: import a palette file, list, apply, export
// and delete. A theme reaches the page only as the host's sanitised
// palette, and only variables that pass the page's own filter are set.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el, field, promptDialog } from '../core/dom.js';
import { sanitisedEntries } from '../core/palette.js';

let applied = [];

function applyPalette(palette) {
  const style = document.documentElement.style;
  for (const name of applied) style.removeProperty(name);
  applied = [];
  for (const [name, value] of sanitisedEntries(palette)) {
    style.setProperty(name, value);
    applied.push(name);
  }
}

function describeThemeError(e) {
  const t = e?.detail?.error;
  if (e?.kind !== 'Invalid' || !t) return null;
  if (t.kind === 'LowContrast') return `${t.key} on ${t.against} has contrast ${t.ratio}, at least ${t.min} is needed.`;
  if (t.kind === 'ParseError') return t.line ? `The file is not JSON (line ${t.line}).` : 'The file is not a JSON object.';
  if (t.kind === 'MissingKey') return `The palette lacks ${t.key}.`;
  return `${t.kind}: ${t.key ?? ''}`;
}

function mount(ctx) {
  const list = el('ul', { id: 'themes-list', class: 'list', 'aria-label': 'Themes' });
  const exported = el('textarea', { id: 'themes-exported', readonly: true, rows: 6, hidden: true, 'aria-label': 'Exported palette' });
  const file = el('input', { type: 'file', id: 'themes-file', accept: '.json,application/json' });

  const refresh = async () => {
    if (!ctx.state.get('unlocked')) return;
    const themes = await ctx.attempt('themes', 'themes_list', {});
    if (!themes) return;
    list.replaceChildren(...(themes.length ? themes.map((t) => el('li', { 'data-name': t.name },
      el('span', {}, t.name),
      button('Apply', async () => {
        try {
          applyPalette(await ctx.call('themes', 'themes_read', { name: t.name }));
          ctx.say(`Theme ${t.name} applied.`);
        } catch (e) { ctx.say(describeThemeError(e) ?? ctx.describe(e), 'error'); }
      }, { 'data-role': 'apply' }),
      button('Export', async () => {
        const palette = await ctx.attempt('themes', 'themes_export', { name: t.name });
        if (!palette) return;
        exported.value = JSON.stringify(palette, null, 2);
        exported.hidden = false;
      }, { 'data-role': 'export' }),
      button('Delete', async () => {
        if (!await confirmDialog('Delete theme?', `The theme ${t.name} is removed from this vault.`, 'Delete')) return;
        if (await ctx.attempt('themes', 'themes_delete', { name: t.name }) !== undefined) refresh();
      }, { 'data-role': 'delete', class: 'danger' })))
      : [el('li', { class: 'muted' }, 'No custom themes yet')]));
  };

  const importTheme = async () => {
    const chosen = file.files?.[0];
    if (!chosen) { ctx.say('Choose a palette file first.'); return; }
    const name = await promptDialog('Import theme', 'Theme name', chosen.name.replace(/\.json$/i, ''));
    if (name === undefined) return;
    try {
      await ctx.call('themes', 'themes_import', { name, paletteJson: await chosen.text() });
      ctx.say(`Theme ${name} imported.`);
      refresh();
    } catch (e) { ctx.say(describeThemeError(e) ?? ctx.describe(e), 'error'); }
  };

  const reset = button('Default colours', () => { applyPalette({}); ctx.say('Default colours.'); }, { id: 'themes-reset' });
  ctx.state.watch('unlocked', (on) => { if (!on) applyPalette({}); else refresh(); });
  // A sync that brought another device's themes.
  ctx.listen('zuvo://themes-changed', refresh);
  refresh();
  return el('div', { id: 'themes-view' }, field('Palette file', file),
    el('div', { class: 'row' }, button('Import', importTheme, { id: 'themes-import' }), reset), list, exported);
}

registerView({ id: 'themes', area: 'settings', label: 'Themes', order: 35, mount });
