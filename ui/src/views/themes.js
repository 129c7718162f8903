// Appearance: the built-in theme (or the desktop's choice), and the
// vault's custom themes: import a palette file, use one, export and delete.
// The chosen ones are stored (set_theme, set_custom_theme) and the page
// shows them through core/theme.js; a theme reaches the page only as the
// host's sanitised palette, filtered again by the page.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el, field, promptDialog } from '../core/dom.js';

const CHOICES = [['', 'System (follows the desktop)'], ['light', 'Light'], ['dark', 'Dark'], ['amoled', 'Black (AMOLED)']];

function describeThemeError(e) {
  const t = e?.detail?.error;
  if (e?.kind !== 'Invalid' || !t) return null;
  if (t.kind === 'LowContrast') return `${t.key} on ${t.against} has contrast ${t.ratio}, at least ${t.min} is needed.`;
  if (t.kind === 'ParseError') return t.line ? `The file is not JSON (line ${t.line}).` : 'The file is not a JSON object.';
  if (t.kind === 'MissingKey') return `The palette lacks ${t.key}.`;
  return `${t.kind}: ${t.key ?? ''}`;
}

function mount(ctx) {
  const choice = el('div', { id: 'theme-choice', role: 'radiogroup', 'aria-label': 'Theme' },
    ...CHOICES.map(([value, label]) => el('label', { class: 'check' },
      el('input', { type: 'radio', name: 'theme-choice', value, 'data-theme': value || 'system',
        onchange: async () => {
          try { await ctx.setPref('set_theme', { theme: value || null }); ctx.say(`${label} theme.`); } catch (e) { ctx.fail(e); }
        } }), ` ${label}`)));
  const showChoice = (prefs) => {
    for (const input of choice.querySelectorAll('input')) input.checked = input.value === (prefs?.theme ?? '');
    for (const li of list.querySelectorAll('li[data-name]')) li.classList.toggle('selected', li.dataset.name === prefs?.custom_theme);
  };
  const list = el('ul', { id: 'themes-list', class: 'list', 'aria-label': 'Themes' });
  const exported = el('textarea', { id: 'themes-exported', readonly: true, rows: 6, hidden: true, 'aria-label': 'Exported palette' });
  const file = el('input', { type: 'file', id: 'themes-file', accept: '.json,application/json' });

  const refresh = async () => {
    if (!ctx.state.get('unlocked')) return;
    const themes = await ctx.attempt('themes', 'themes_list', {});
    if (!themes) return;
    list.replaceChildren(...(themes.length ? themes.map((t) => el('li', { 'data-name': t.name },
      el('span', {}, t.name),
      button('Use', async () => {
        try {
          // Read first: a palette that fails the contrast checks is not chosen.
          await ctx.call('themes', 'themes_read', { name: t.name });
          await ctx.setPref('set_custom_theme', { customTheme: t.name });
          ctx.say(`Theme ${t.name} in use.`);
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
    showChoice(ctx.state.get('prefs'));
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

  const reset = button('No custom theme', async () => {
    try { await ctx.setPref('set_custom_theme', { customTheme: null }); ctx.say('The built-in colours are shown.'); } catch (e) { ctx.fail(e); }
  }, { id: 'themes-reset' });
  ctx.state.watch('unlocked', (on) => { if (on) refresh(); });
  ctx.state.watch('prefs', showChoice);
  // A sync that brought another device's themes.
  ctx.listen('zuvo://themes-changed', refresh);
  refresh();
  return el('div', { id: 'themes-view', class: 'settings-page' }, el('h3', {}, 'Theme'), choice,
    el('h3', {}, 'Custom themes'),
    el('p', { class: 'muted small' }, 'A custom theme is a palette file; the one in use recolours the whole window over the theme above.'),
    field('Palette file', file),
    el('div', { class: 'row' }, button('Import', importTheme, { id: 'themes-import' }), reset), list, exported);
}

registerView({ id: 'themes', area: 'settings', label: 'Appearance', order: 35, mount });
