// Preferences over prefs_read, each written through its own setter. A
// setter this build does not have shows as unavailable: it is found by
// calling it once with its argument of the wrong type, which a setter that
// exists refuses before writing anything.
import { registerView } from '../core/registry.js';
import { el, field } from '../core/dom.js';

// key: the prefs_read field; arg: the setter's argument; type: the control;
// absent: what a switch stored as absent means.
export const PREFERENCES = [
  { key: 'date_format', group: 'general', label: 'Date format', setter: 'set_date_format', arg: 'value', type: 'text', nullable: true, hint: 'e.g. YYYY-MM-DD' },
  { key: 'time_format', group: 'general', label: 'Time format', setter: 'set_time_format', arg: 'value', type: 'text', nullable: true, hint: 'e.g. HH:mm' },
  { key: 'daily_folder', group: 'notes', label: 'Daily notes folder', setter: 'set_daily_folder', arg: 'folder', type: 'text' },
  { key: 'daily_date_format', group: 'notes', label: 'Daily note title format', setter: 'set_daily_date_format', arg: 'format', type: 'text', hint: 'YYYY, MM and DD' },
  { key: 'daily_template', group: 'notes', label: 'Daily note template', setter: 'set_daily_template', arg: 'templateId', type: 'note', nullable: true },
  { key: 'new_note_location', group: 'notes', label: 'New notes go to', setter: 'set_new_note_location', arg: 'location', type: 'select', nullable: true,
    options: [['', 'Default'], ['root', 'The top level'], ['current', 'The current folder'], ['specific', 'A chosen folder']], extra: { folder: 'new_note_location_folder' },
    read: (prefs) => (prefs?.new_note_location === 'folder' ? 'specific' : prefs?.new_note_location) },
  { key: 'new_note_location_folder', group: 'notes', label: 'Chosen folder for new notes', setter: 'set_new_note_location', arg: 'folder', type: 'text', nullable: true, extra: { location: 'new_note_location' } },
  { key: 'show_note_timestamps', group: 'appearance', label: 'Show note times', setter: 'set_show_note_timestamps', arg: 'enabled', type: 'bool' },
  { key: 'show_task_marker', group: 'appearance', label: 'Mark notes with open tasks', setter: 'set_show_task_marker', arg: 'enabled', type: 'bool' },
  { key: 'spell_enabled', group: 'editor', label: 'Check spelling', setter: 'set_spell_enabled', arg: 'enabled', type: 'bool', absent: true },
  { key: 'editor_line_numbers', group: 'editor', label: 'Line numbers in the editor', setter: 'set_editor_line_numbers', arg: 'enabled', type: 'bool' },
  { key: 'editor_vim_mode', group: 'editor', label: 'Vim keys in the editor', setter: 'set_editor_vim_mode', arg: 'enabled', type: 'bool' },
  { key: 'folder_notes_enabled', group: 'notes', label: 'Folder notes', setter: 'set_folder_notes_enabled', arg: 'enabled', type: 'bool' },
  { key: 'reminders_enabled', group: 'notes', label: 'Reminders', setter: 'set_reminders_enabled', arg: 'enabled', type: 'bool', unsupported: 'Reminders need the system’s notifications, which Zuvo on Linux does not offer yet.' },
  { key: 'reminder_show_text', group: 'notes', label: 'Show note text in reminders', setter: 'set_reminder_show_text', arg: 'enabled', type: 'bool', unsupported: true },
  { key: 'home_open_on_start', group: 'general', label: 'Open the home view on start', setter: 'set_home_open_on_start', arg: 'enabled', type: 'bool' },
  { key: 'developer_mode', group: 'general', label: 'Developer mode', setter: 'set_developer_mode', arg: 'enabled', type: 'bool' },
  { key: 'editor_focus_typewriter', group: 'editor', label: 'Keep the cursor line in the middle', setter: 'set_editor_focus_typewriter', arg: 'enabled', type: 'bool' },
  { key: 'editor_focus_dim_inactive', group: 'editor', label: 'Dim the lines around the cursor', setter: 'set_editor_focus_dim_inactive', arg: 'enabled', type: 'bool' },
  { key: 'editor_font_family', group: 'editor', label: 'Editor font', setter: 'set_editor_font_family', arg: 'value', type: 'text', nullable: true, hint: 'monospace until changed, e.g. Georgia, serif' },
  { key: 'editor_text_size', group: 'editor', label: 'Editor text size (pixels)', setter: 'set_editor_text_size', arg: 'value', type: 'text', nullable: true, hint: '13 until changed' },
  { key: 'editor_line_spacing', group: 'editor', label: 'Editor line spacing', setter: 'set_editor_line_spacing', arg: 'value', type: 'text', nullable: true, hint: '1.4 until changed' },
  { key: 'editor_default_view_mode', group: 'editor', label: 'Notes open in', setter: 'set_editor_default_view_mode', arg: 'value', type: 'select', nullable: true,
    options: [['', 'Source and reading side by side'], ['source', 'Source only'], ['reading', 'Reading only']] },
  { key: 'editor_content_width', group: 'editor', label: 'Width of the text column (pixels)', setter: 'set_editor_content_width', arg: 'value', type: 'text', nullable: true, hint: '736 until changed; "full" for the whole pane' },
  { key: 'ribbon_visible', group: 'appearance', label: 'Show the ribbon', setter: 'set_ribbon_visible', arg: 'visible', type: 'bool' },
  { key: 'right_panel_active_tab', group: 'appearance', label: 'Right panel opens on', setter: 'set_right_panel_active_tab', arg: 'value', type: 'text', nullable: true },
  { key: 'startup_open', group: 'general', label: 'At start open', setter: 'set_startup_open', arg: 'mode', type: 'select', nullable: true,
    options: [['', 'The note left open'], ['home', 'The home view'], ['last', 'The last note'], ['note', 'A chosen note']], extra: { note: 'startup_open_note' } },
  { key: 'startup_open_note', group: 'general', label: 'Note opened at start (its title)', setter: 'set_startup_open', arg: 'note', type: 'text', nullable: true, extra: { mode: 'startup_open' } },
  { key: 'auto_lock_seconds', group: 'general', label: 'Lock the vault after this many idle seconds (30 to 3600)', setter: 'set_auto_lock_timeout', arg: 'seconds', type: 'number', default: 300 },
  { key: 'screen_capture_protection', group: 'general', label: 'Keep windows out of screen captures', setter: 'set_screen_capture_protection', arg: 'enabled', type: 'bool', unsupported: 'Zuvo on Linux cannot keep its windows out of screen captures: the system offers no way to.' },
  { key: 'label', group: 'general', label: 'Vault label', setter: 'vault_set_label', arg: 'label', type: 'text', nullable: true },
  { key: 'icon', group: 'general', label: 'Vault icon', setter: 'vault_set_icon', arg: 'icon', type: 'text', nullable: true },
  { key: 'reminder_horizon_days', group: 'notes', label: 'Reminders look ahead (days)', setter: 'set_reminder_horizon_days', arg: 'days', type: 'number', nullable: true, unsupported: true },
  { key: 'archive_disabled', group: 'notes', label: 'Turn the archive off', setter: 'set_archive_disabled', arg: 'enabled', type: 'bool' },
  { key: 'attachment_compression_enabled', group: 'notes', label: 'Compress imported images', setter: 'set_attachment_compression_enabled', arg: 'enabled', type: 'bool' },
  { key: 'attachment_ocr_enabled', group: 'notes', label: 'Read text in images (OCR)', setter: 'set_attachment_ocr_enabled', arg: 'enabled', type: 'bool' },
  { key: 'transcription_enabled', group: 'notes', label: 'Transcribe recordings', setter: 'set_transcription_enabled', arg: 'enabled', type: 'bool' },
  { key: 'auto_tag_enabled', group: 'notes', label: 'Suggest tags', setter: 'set_auto_tag_enabled', arg: 'enabled', type: 'bool' },
  { key: 'timezone', group: 'general', label: 'Time zone', setter: 'set_timezone', arg: 'value', type: 'text', nullable: true, hint: 'e.g. Europe/Berlin' },
  { key: 'ai_enabled', group: 'ai', label: 'AI features', setter: 'set_ai_enabled', arg: 'enabled', type: 'bool' },
  { key: 'ai_provider', group: 'ai', label: 'AI provider', setter: 'set_ai_provider', arg: 'provider', type: 'select', nullable: true,
    options: [['', 'None'], ['openrouter', 'OpenRouter'], ['opencode-go', 'OpenCode Go'], ['ollama-cloud', 'Ollama Cloud'], ['opencode-zen', 'OpenCode Zen']] },
  { key: 'ai_provider_model', group: 'ai', label: 'AI model', setter: 'set_ai_provider_model', arg: 'model', type: 'text', nullable: true },
  { key: 'ai_provider_key', group: 'ai', label: 'AI provider key (never shown)', setter: 'set_ai_provider_key', arg: 'key', type: 'secret', nullable: true },
  { key: 'ai_provider_consent', group: 'ai', label: 'Use the provider from this device', setter: 'set_ai_provider_consent', arg: 'grantedFor', type: 'select', nullable: true,
    options: [['', 'Not allowed'], ['openrouter', 'OpenRouter'], ['opencode-go', 'OpenCode Go'], ['ollama-cloud', 'Ollama Cloud'], ['opencode-zen', 'OpenCode Zen']],
    read: (prefs) => (prefs?.ai_provider_consent ?? '').replace(/@device$/, '') },
  { key: 'chat_history_budget', group: 'ai', label: 'Chat history budget', setter: 'set_chat_history_budget', arg: 'budget', type: 'number', nullable: true },
  { key: 'meeting_ai_prompt', group: 'ai', label: 'Meeting prompt', setter: 'set_meeting_ai_prompt', arg: 'prompt', type: 'text', nullable: true },
  { key: 'cli_enabled', group: 'ai', label: 'Command-line access', setter: 'set_cli_enabled', arg: 'enabled', type: 'bool' },
  { key: 'cli_rate_limit_disabled', group: 'ai', label: 'No rate limit for the command line', setter: 'set_cli_rate_limit_disabled', arg: 'disabled', type: 'bool' },
  ...['weekly', 'monthly'].flatMap((period) => [
    ['folder', 'folder'], ['format', 'title format'], ['template', 'template (note id)'],
  ].map(([setting, what]) => ({
    key: `periodic_${period}_${setting}`, group: 'notes', label: `${period[0].toUpperCase()}${period.slice(1)} notes: ${what}`,
    setter: 'set_periodic_note_setting', arg: 'value', type: 'text', nullable: true, hint: setting === 'format' ? (period === 'weekly' ? 'GGGG-[W]WW until changed (ISO week-year and week)' : 'YYYY-MM until changed') : undefined,
    fixed: { period, setting }, read: (prefs) => prefs?.periodic_notes?.[`${period}.${setting}`],
  }))),
];

// The arguments of one write: the row's value, and for a setter of two
// arguments the other one as it stands.
export function setterArgs(row, value, prefs) {
  let v = row.nullable && (value === '' || value === undefined) ? null : value;
  if (row.type === 'number' && v !== null) v = Number(v);
  const args = { [row.arg]: v };
  for (const [arg, key] of Object.entries(row.extra ?? {})) args[arg] = prefs?.[key] ?? null;
  Object.assign(args, row.fixed);
  return args;
}

function mount(ctx, group) {
  // A note chosen by its title; the id stored stays chosen even when no
  // listed note has it.
  const fillNotePick = (select, chosen) => {
    const notes = (ctx.state.get('notes') ?? []).filter((n) => !n.trashed).sort((a, b) => (a.title || '').localeCompare(b.title || ''));
    const options = [el('option', { value: '' }, 'None'), ...notes.map((n) => el('option', { value: n.id }, n.title || 'Untitled'))];
    if (chosen && !notes.some((n) => n.id === chosen)) options.push(el('option', { value: chosen }, 'A note not in this vault\u2019s list'));
    select.replaceChildren(...options);
    select.value = chosen;
  };
  const rows = PREFERENCES.filter((row) => row.group === group && row.unsupported !== true);
  const table = el('div', { id: group === 'general' ? 'preferences' : `preferences-${group}`, class: 'prefs', 'data-prefs': group });
  let prefs = {};
  const controls = new Map();
  const build = () => {
    table.replaceChildren(...rows.map((row) => {
      // A setting this system cannot honour is one sentence, not a switch.
      if (row.unsupported) return el('div', { class: 'pref', 'data-pref': row.key }, el('p', { class: 'muted small pref-note', 'data-unsupported': 'true' }, row.unsupported));
      let input;
      if (row.type === 'bool') input = el('input', { type: 'checkbox', 'data-key': row.key });
      else if (row.type === 'select') input = el('select', { 'data-key': row.key }, ...row.options.map(([v, l]) => el('option', { value: v }, l)));
      else if (row.type === 'number') input = el('input', { type: 'number', min: '0', step: '1', 'data-key': row.key });
      else if (row.type === 'secret') input = el('input', { type: 'password', autocomplete: 'off', 'data-key': row.key });
      else if (row.type === 'note') input = el('select', { 'data-key': row.key });
      else input = el('input', { type: 'text', 'data-key': row.key, placeholder: row.hint ?? '' });
      const note = el('span', { class: 'muted small pref-note' });
      controls.set(row.key, { row, input, note });
      const write = async () => {
        const value = row.type === 'bool' ? input.checked : input.value;
        note.textContent = 'Saving…';
        try {
          await ctx.call('prefs', row.setter, setterArgs(row, value, prefs));
          // A key typed here is not kept in the page.
          if (row.type === 'secret') input.value = '';
          // Saved once the page and the views hold the new value: the other
          // argument of a two-argument setter is read from there.
          await load();
          await ctx.reloadPrefs?.();
          note.textContent = 'Saved';
        } catch (e) {
          if (ctx.isUnavailable(e)) markUnavailable(row.key); else { note.textContent = ctx.describe(e); ctx.fail(e); }
        }
      };
      input.addEventListener('change', write);
      return el('div', { class: 'pref', 'data-pref': row.key }, row.type === 'bool' ? el('label', { class: 'check' }, input, ` ${row.label}`) : field(row.label, input), note);
    }));
  };
  const markUnavailable = (key) => {
    const c = controls.get(key);
    c.input.disabled = true;
    c.note.textContent = 'Not available in this build';
    c.note.dataset.unavailable = 'true';
  };
  const load = async () => {
    try {
      prefs = (await ctx.call('prefs', 'prefs_read', {})) ?? {};
      for (const { row, input } of controls.values()) {
        const v = row.read ? row.read(prefs) : prefs[row.key];
        if (row.type === 'bool') input.checked = v === true || (v == null && row.absent === true);
        else if (row.type === 'note') fillNotePick(input, v ?? '');
        else if (row.type !== 'secret') input.value = v ?? row.default ?? '';
      }
    } catch (e) { ctx.fail(e); }
  };
  const probe = async () => {
    const seen = new Map();
    for (const { row } of controls.values()) {
      if (row.unsupported) continue;
      if (!seen.has(row.setter)) seen.set(row.setter, ctx.call('prefs', row.setter, { [row.arg]: {} }).then(() => true, (e) => !ctx.isUnavailable(e)));
      if (!(await seen.get(row.setter))) markUnavailable(row.key);
    }
  };
  build();
  load().then(probe);
  // A sync that merged another device's preferences.
  ctx.listen('zuvo://prefs-changed', load);
  return el('div', {}, group === 'general' ? el('p', { class: 'muted small' }, 'Settings of this vault; each is saved as it changes.') : null, table);
}

for (const [group, id, label, order] of [['general', 'preferences', 'Preferences', 20], ['editor', 'prefs-editor', 'Writing', 20],
  ['appearance', 'prefs-appearance', 'What the window shows', 40], ['notes', 'prefs-notes', 'New, daily and periodic notes', 20],
  ['ai', 'prefs-ai', 'AI and the command line', 20]]) {
  registerView({ id, area: 'settings', group, label, order, mount: (ctx) => mount(ctx, group) });
}
