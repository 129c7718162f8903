// Preferences over prefs_read, each written through its own setter. A
// setter this build does not have shows as unavailable: it is found by
// calling it once with its argument of the wrong type, which a setter that
// exists refuses before writing anything.
import { registerView } from '../core/registry.js';
import { el, field } from '../core/dom.js';

// key: the prefs_read field; arg: the setter's argument; type: the control.
export const PREFERENCES = [
  { key: 'date_format', label: 'Date format', setter: 'set_date_format', arg: 'value', type: 'text', nullable: true, hint: 'e.g. YYYY-MM-DD' },
  { key: 'time_format', label: 'Time format', setter: 'set_time_format', arg: 'value', type: 'text', nullable: true, hint: 'e.g. HH:mm' },
  { key: 'daily_folder', label: 'Daily notes folder', setter: 'set_daily_folder', arg: 'folder', type: 'text' },
  { key: 'daily_date_format', label: 'Daily note title format', setter: 'set_daily_date_format', arg: 'format', type: 'text', hint: 'YYYY, MM and DD' },
  { key: 'daily_template', label: 'Daily note template (note id)', setter: 'set_daily_template', arg: 'templateId', type: 'text', nullable: true },
  { key: 'new_note_location', label: 'New notes go to', setter: 'set_new_note_location', arg: 'location', type: 'select', nullable: true,
    options: [['', 'Default'], ['root', 'The top level'], ['current', 'The current folder'], ['folder', 'A chosen folder']], extra: { folder: 'new_note_location_folder' } },
  { key: 'new_note_location_folder', label: 'Chosen folder for new notes', setter: 'set_new_note_location', arg: 'folder', type: 'text', nullable: true, extra: { location: 'new_note_location' } },
  { key: 'theme', label: 'Theme', setter: 'set_theme', arg: 'theme', type: 'select', nullable: true, options: [['', 'System'], ['light', 'Light'], ['dark', 'Dark'], ['amoled', 'Black']] },
  { key: 'show_note_timestamps', label: 'Show note times', setter: 'set_show_note_timestamps', arg: 'enabled', type: 'bool' },
  { key: 'show_task_marker', label: 'Mark notes with open tasks', setter: 'set_show_task_marker', arg: 'enabled', type: 'bool' },
  { key: 'spell_enabled', label: 'Check spelling', setter: 'set_spell_enabled', arg: 'enabled', type: 'bool' },
  { key: 'editor_line_numbers', label: 'Line numbers in the editor', setter: 'set_editor_line_numbers', arg: 'enabled', type: 'bool' },
  { key: 'editor_vim_mode', label: 'Vim keys in the editor', setter: 'set_editor_vim_mode', arg: 'enabled', type: 'bool' },
  { key: 'folder_notes_enabled', label: 'Folder notes', setter: 'set_folder_notes_enabled', arg: 'enabled', type: 'bool' },
  { key: 'reminders_enabled', label: 'Reminders', setter: 'set_reminders_enabled', arg: 'enabled', type: 'bool' },
  { key: 'reminder_show_text', label: 'Show note text in reminders', setter: 'set_reminder_show_text', arg: 'enabled', type: 'bool' },
  { key: 'home_open_on_start', label: 'Open the home view on start', setter: 'set_home_open_on_start', arg: 'enabled', type: 'bool' },
  { key: 'developer_mode', label: 'Developer mode', setter: 'set_developer_mode', arg: 'enabled', type: 'bool' },
  ...['weekly', 'monthly'].flatMap((period) => [
    ['folder', 'folder'], ['format', 'title format'], ['template', 'template (note id)'],
  ].map(([setting, what]) => ({
    key: `periodic_${period}_${setting}`, label: `${period[0].toUpperCase()}${period.slice(1)} notes: ${what}`,
    setter: 'set_periodic_note_setting', arg: 'value', type: 'text', nullable: true,
    fixed: { period, setting }, read: (prefs) => prefs?.periodic_notes?.[`${period}.${setting}`],
  }))),
];

// The arguments of one write: the row's value, and for a setter of two
// arguments the other one as it stands.
export function setterArgs(row, value, prefs) {
  const v = row.nullable && (value === '' || value === undefined) ? null : value;
  const args = { [row.arg]: v };
  for (const [arg, key] of Object.entries(row.extra ?? {})) args[arg] = prefs?.[key] ?? null;
  Object.assign(args, row.fixed);
  return args;
}

function mount(ctx) {
  const table = el('div', { id: 'preferences', class: 'prefs' });
  let prefs = {};
  const controls = new Map();
  const build = () => {
    table.replaceChildren(...PREFERENCES.map((row) => {
      let input;
      if (row.type === 'bool') input = el('input', { type: 'checkbox', 'data-key': row.key });
      else if (row.type === 'select') input = el('select', { 'data-key': row.key }, ...row.options.map(([v, l]) => el('option', { value: v }, l)));
      else input = el('input', { type: 'text', 'data-key': row.key, placeholder: row.hint ?? '' });
      const note = el('span', { class: 'muted small pref-note' });
      controls.set(row.key, { row, input, note });
      const write = async () => {
        const value = row.type === 'bool' ? input.checked : input.value;
        try {
          await ctx.call('prefs', row.setter, setterArgs(row, value, prefs));
          note.textContent = 'Saved';
          await load();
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
        if (row.type === 'bool') input.checked = v === true;
        else input.value = v ?? '';
      }
    } catch (e) { ctx.fail(e); }
  };
  const probe = async () => {
    const seen = new Map();
    for (const { row } of controls.values()) {
      if (!seen.has(row.setter)) seen.set(row.setter, ctx.call('prefs', row.setter, { [row.arg]: {} }).then(() => true, (e) => !ctx.isUnavailable(e)));
      if (!(await seen.get(row.setter))) markUnavailable(row.key);
    }
  };
  build();
  load().then(probe);
  return el('div', { class: 'settings-page' }, el('p', { class: 'muted small' }, 'Settings of this vault; each is saved as it changes.'), table);
}

registerView({ id: 'preferences', area: 'settings', label: 'Preferences', order: 20, mount });
