// Lists, maps and folder sets of this vault's settings, each written through
// its own setter: the layout lists as comma-separated entries, the keyed
// records as JSON, the folder sets and spelling languages by adding and
// removing entries, key bindings and calendar settings one at a time, and
// the pending requests of outside assistants.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';

// "a, b/c ,, d" → ["a", "b/c", "d"]
export function entries(text) {
  return String(text ?? '').split(',').map((s) => s.trim()).filter((s) => s.length > 0);
}

// The set mutation of the add and remove fields.
export function mutationFrom(addText, removeText) {
  return { add: entries(addText), remove: entries(removeText) };
}

// key: the prefs_read field; arg: the setter's argument.
export const LISTS = [
  { key: 'editor_toolbar_order', label: 'Toolbar order', setter: 'set_editor_toolbar_order', arg: 'order' },
  { key: 'editor_toolbar_hidden', label: 'Hidden toolbar items', setter: 'set_editor_toolbar_hidden', arg: 'items' },
  { key: 'editor_slash_order', label: 'Slash menu order', setter: 'set_editor_slash_order', arg: 'order' },
  { key: 'editor_slash_hidden', label: 'Hidden slash menu items', setter: 'set_editor_slash_hidden', arg: 'items' },
  { key: 'ribbon_items', label: 'Ribbon entries', setter: 'set_ribbon_items', arg: 'items' },
  { key: 'hidden_bar_items', label: 'Hidden bar items', setter: 'set_hidden_bar_items', arg: 'items' },
  { key: 'bar_items_order', label: 'Bar order', setter: 'set_bar_items_order', arg: 'order' },
  { key: 'right_panel_tab_order', label: 'Right panel tab order', setter: 'set_right_panel_tab_order', arg: 'order' },
  { key: 'right_panel_hidden_tabs', label: 'Hidden right panel tabs', setter: 'set_right_panel_hidden_tabs', arg: 'items' },
  { key: 'favorites', label: 'Favourites', setter: 'set_favorites', arg: 'order' },
  { key: 'view_order', label: 'Order of the views', setter: 'set_view_order', arg: 'order' },
];

export const RECORDS = [
  { key: 'editor_layout', label: 'Editor side panels', setter: 'set_editor_layout', arg: 'layout',
    empty: { left_width: 240, right_width: 280, left_collapsed: false, right_collapsed: false } },
  { key: 'item_colors', label: 'Item colours', setter: 'set_item_colors', arg: 'colors', empty: {} },
  { key: 'folder_icons', label: 'Folder icons', setter: 'set_folder_icons', arg: 'icons', empty: {} },
  { key: 'item_order', label: 'Item order', setter: 'set_item_order', arg: 'order', empty: {} },
  { key: 'color_groups', label: 'Colour groups', setter: 'set_color_groups', arg: 'groups', empty: [] },
  { key: 'home_cards', label: 'Home cards', setter: 'set_home_cards', arg: 'cards', empty: [] },
];

export const SETS = [
  { key: 'deliberate_folders', label: 'Kept folders', setter: 'set_deliberate_folders' },
  { key: 'deliberate_attachment_folders', label: 'Attachment folders', setter: 'set_attachment_folders' },
  { key: 'archived_folders', label: 'Archived folders', setter: 'set_archived_folders' },
  { key: 'ai_excluded_folders', label: 'Folders the AI features may not see', setter: 'set_ai_excluded_folders' },
  { key: 'cli_excluded_folders', label: 'Folders the command line may not see', setter: 'set_cli_excluded_folders' },
  { key: 'spell_languages', label: 'Spelling languages', setter: 'set_spell_languages' },
];

function mount(ctx) {
  let prefs = {};
  const root = el('div', { id: 'layout-settings', class: 'prefs' });
  const write = async (note, setter, args) => {
    try {
      const answer = await ctx.call('prefs', setter, args);
      note.textContent = typeof answer === 'number' && answer > 0 ? `Saved; ${answer} left out for lack of room` : 'Saved';
      await load();
      // The views that show these settings follow at once.
      ctx.reloadPrefs?.();
      return answer;
    } catch (e) { note.textContent = ctx.describe(e); ctx.fail(e); return undefined; }
  };
  const lists = LISTS.map((row) => {
    const input = el('input', { type: 'text', 'data-list': row.key });
    const note = el('span', { class: 'muted small pref-note' });
    input.addEventListener('change', () => write(note, row.setter, { [row.arg]: entries(input.value) }));
    // Typed as ids: for developers only; the pages of each list arrange them in plain controls.
    return { row, input, node: el('div', { class: 'pref', 'data-pref': row.key, 'data-developer': 'true' }, field(`${row.label} (comma separated)`, input), note) };
  });
  const records = RECORDS.map((row) => {
    const input = el('textarea', { rows: '3', 'data-record': row.key });
    const note = el('span', { class: 'muted small pref-note' });
    const save = () => {
      let value;
      try { value = JSON.parse(input.value || 'null'); } catch { note.textContent = 'Not valid JSON'; return; }
      write(note, row.setter, { [row.arg]: value ?? row.empty });
    };
    // Typed as records: for developers only.
    return { row, input, node: el('div', { class: 'pref', 'data-pref': row.key, 'data-developer': 'true' }, field(row.label, input), button('Save', save, { 'data-save': row.key }), note) };
  });
  const sets = SETS.map((row) => {
    const current = el('span', { class: 'small', 'data-set': row.key });
    const add = el('input', { type: 'text', placeholder: 'add', 'data-set-add': row.key });
    const remove = el('input', { type: 'text', placeholder: 'remove', 'data-set-remove': row.key });
    const note = el('span', { class: 'muted small pref-note' });
    const apply = async () => {
      if (await write(note, row.setter, { mutation: mutationFrom(add.value, remove.value) }) !== undefined) add.value = remove.value = '';
    };
    return { row, current, node: el('div', { class: 'pref', 'data-pref': row.key }, el('strong', {}, row.label), ' ', current, add, remove, button('Apply', apply, { 'data-apply': row.key }), note) };
  });

  // One key binding, one calendar setting at a time.
  const bindNote = el('span', { class: 'muted small pref-note' });
  const commandId = el('input', { type: 'text', id: 'keymap-command', placeholder: 'command' });
  const chords = el('input', { type: 'text', id: 'keymap-chords', placeholder: 'Mod-b, Alt-b (empty removes)' });
  const bind = () => write(bindNote, 'set_keymap_binding', { commandId: commandId.value, chords: chords.value.trim() ? entries(chords.value) : null });
  const calNote = el('span', { class: 'muted small pref-note' });
  const calSetting = el('input', { type: 'text', id: 'calendar-setting', placeholder: 'e.g. day_reminder_anchor' });
  const calValue = el('input', { type: 'text', id: 'calendar-value', placeholder: 'value (empty removes)' });
  const setCalendar = () => write(calNote, 'set_calendar_setting', { setting: calSetting.value, value: calValue.value === '' ? null : calValue.value });

  // Views: the active workspace, this device's approvals, removal.
  const viewNote = el('span', { class: 'muted small pref-note' });
  const viewId = el('input', { type: 'text', id: 'view-id', placeholder: 'view id' });
  const viewVersion = el('input', { type: 'number', id: 'view-version', min: '0', placeholder: 'approved version (empty withdraws)' });
  const approve = () => write(viewNote, 'set_view_approval', { viewId: viewId.value, version: viewVersion.value === '' ? null : Number(viewVersion.value) });
  const deleteView = () => write(viewNote, 'delete_saved_view', { id: viewId.value });
  const workspace = el('input', { type: 'text', id: 'active-workspace' });
  workspace.addEventListener('change', () => write(viewNote, 'set_active_workspace', { value: workspace.value === '' ? null : workspace.value }));

  // Outside assistants: pending requests, revocation, folder moves.
  const requests = el('ul', { id: 'mcp-requests', class: 'list' });
  const mcpNote = el('span', { class: 'muted small pref-note' });
  const moveFrom = el('input', { type: 'text', id: 'mcp-move-from', placeholder: 'old folder' });
  const moveTo = el('input', { type: 'text', id: 'mcp-move-to', placeholder: 'new folder' });
  const move = () => write(mcpNote, 'rewrite_mcp_folder_paths', { from: moveFrom.value, to: moveTo.value });
  const showRequests = () => {
    const pending = Array.isArray(prefs.mcp_write_requests) ? prefs.mcp_write_requests : [];
    const grants = prefs.mcp_connections && typeof prefs.mcp_connections === 'object' ? Object.keys(prefs.mcp_connections) : [];
    requests.replaceChildren(
      ...pending.map((r) => el('li', { 'data-request': `${r.connection}|${r.folder}|${r.kind}` },
        `${r.connection} asks to ${r.kind} ${r.folder || '(top level)'} `,
        button('Accept', () => write(mcpNote, r.kind === 'read' ? 'accept_mcp_read_request' : 'accept_mcp_write_request', { connection: r.connection, folder: r.folder })),
        button('Dismiss', () => write(mcpNote, 'dismiss_mcp_write_request', { connection: r.connection, folder: r.folder, kind: r.kind })))),
      ...grants.map((name) => el('li', { 'data-revoke': name }, `${name} `, button('Revoke', () => write(mcpNote, 'revoke_mcp_connection', { name })))));
  };

  const load = async () => {
    try { prefs = (await ctx.call('prefs', 'prefs_read', {})) ?? {}; } catch (e) { ctx.fail(e); return; }
    for (const { row, input } of lists) input.value = (prefs[row.key] ?? []).join(', ');
    for (const { row, input } of records) if (document.activeElement !== input) input.value = prefs[row.key] == null ? '' : JSON.stringify(prefs[row.key]);
    for (const { row, current } of sets) current.textContent = (prefs[row.key] ?? []).join(', ') || '(none)';
    workspace.value = prefs.active_workspace ?? '';
    showRequests();
  };
  root.append(
    el('h3', {}, 'Lists'), ...lists.map((l) => l.node),
    el('h3', {}, 'Records'), ...records.map((r) => r.node),
    el('h3', {}, 'Folders and languages'), ...sets.map((s) => s.node),
    el('div', { 'data-developer': 'true' }, el('h3', {}, 'Key binding'), commandId, chords, button('Bind', bind, { id: 'keymap-bind' }), bindNote),
    el('h3', {}, 'Calendar setting'), calSetting, calValue, button('Set', setCalendar, { id: 'calendar-set' }), calNote,
    el('h3', {}, 'Views'), field('Active workspace', workspace),
    // By id: the Views page of the main window makes, approves and deletes them.
    el('div', { class: 'row', 'data-developer': 'true' }, viewId, viewVersion,
      button('Approve', approve, { id: 'view-approve' }), button('Delete view', deleteView, { id: 'view-delete' })), viewNote,
    el('h3', {}, 'Outside assistants'), requests, moveFrom, moveTo, button('Move folder in grants', move, { id: 'mcp-move' }), mcpNote);
  ctx.state.watch('unlocked', load);
  load();
  return root;
}

registerView({ id: 'layout-settings', area: 'settings', label: 'Layout and lists', order: 22, mount });
