// Commands reached from the views where a person looks for them: the note
// windows list, an assistant's access on the settings page, the periodic
// note settings, the platform line of the diagnostics and the sync details.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => $('#note-title').textContent === 'Mooring plan', 'the note opened');
// A note in its own window: the top bar lists it with its place on the screen.
click('#detach-note');
const windows = await wait(() => !$('#note-windows')?.hidden && $('#note-windows'), 'the windows button');
out.windowsButton = windows.textContent;
click(windows);
const row = await wait(() => $(`#note-window-list li[data-note="${NOTE}"]`), 'the window listed');
out.windowRow = row.textContent;
await shot('note-windows');
click('#close-note-windows');
// An assistant that was connected earlier: its folders are changed here.
await ipc('plugin:prefs|set_mcp_connection_grant', { name: 'desk helper', excludedFolders: [], writeFolders: [], disabledVerbs: [] });
click('#open-settings');
click(await wait(() => $('#tab-assistants'), 'the assistants tab'));
const grant = await wait(() => $('#mcp-connections li[data-connection="desk helper"]'), 'the connection listed');
out.provider = (await wait(() => $('#ai-provider-state').textContent, 'the provider line'));
out.cli = await wait(() => $('#cli-access-state').textContent, 'the command-line line');
type(grant.querySelector('[data-grant=excluded]'), 'Private, Journal/2026');
type(grant.querySelector('[data-grant=verbs]'), 'delete');
click(grant.querySelector('[data-action=save-grant]'));
await wait(() => status().startsWith('Access of desk helper saved'), 'the access saved');
await shot('assistants');
// A weekly-notes folder in the preferences.
click('#tab-prefs-notes');
const weekly = await wait(() => $('[data-key=periodic_weekly_folder]'), 'the weekly folder field');
type(weekly, 'Weeks');
weekly.dispatchEvent(new Event('change', { bubbles: true }));
await wait(() => weekly.closest('.pref').querySelector('.pref-note').textContent === 'Saved', 'the weekly folder saved');
// The idle lock among the preferences; languages and a key binding on the
// page of lists.
click('#tab-preferences');
const idle = await wait(() => $('[data-key=auto_lock_seconds]'), 'the idle lock field');
type(idle, '600');
idle.dispatchEvent(new Event('change', { bubbles: true }));
await wait(() => idle.closest('.pref').querySelector('.pref-note').textContent === 'Saved', 'the idle lock saved');
click('#tab-layout-settings');
type(await wait(() => $('[data-set-add=spell_languages]'), 'the languages field'), 'fr, de');
click('[data-apply=spell_languages]');
await wait(() => $('[data-pref=spell_languages] .pref-note').textContent === 'Saved', 'the languages saved');
// The spelling view checks in the languages just stored.
out.spellingField = await settled(() => $('#spell-langs')?.value, (v) => v === 'de, fr');
type('#keymap-command', 'bold');
type('#keymap-chords', 'Mod-b');
click('#keymap-bind');
await wait(() => $('#keymap-bind').nextSibling?.textContent === 'Saved', 'the binding saved');
await shot('layout-settings');
click('#tab-diagnostics');
out.platform = await wait(() => $('#device-platform')?.textContent, 'the platform line');
await shot('diagnostics');
// The vault's place on the sync server and the live-presence counters.
click('#tab-sync-details');
out.published = await wait(() => $('#sync-published-state')?.textContent, 'the published line');
out.doctor = await wait(() => $('#sync-vault-doctor')?.textContent, 'the doctor line');
out.presence = (await wait(() => $$('#sync-presence-counters tr').length && $$('#sync-presence-counters tr'), 'the counters'))
  .map((tr) => [tr.dataset.key, tr.querySelector('td').textContent]);
await shot('sync-details');
const prefs = await ipc('plugin:prefs|prefs_read', {});
out.grant = prefs.mcp_connections['desk helper'];
out.weekly = prefs.periodic_notes['weekly.folder'];
out.autoLock = prefs.auto_lock_seconds;
out.languages = prefs.spell_languages;
out.keymap = prefs.keymap.bold;
return out;
