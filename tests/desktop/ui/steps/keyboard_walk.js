// A walk with the keyboard alone, through the X server's keys (xdotool):
// a note made, linked, found, moved, put in the trash and brought back.
const out = {};
const typeKeys = (text) => keys('type', '--delay', '30', text);
// Tab until the focus is inside `q` (as a person tabs to a list).
const tabTo = async (q) => {
  for (let i = 0; i < 80 && !document.activeElement?.closest(q); i++) await pressKey('Tab');
  if (!document.activeElement?.closest(q)) throw new Error(`tabbing never reached ${q}`);
};
await wait(() => $$('#vault-list li').length === 1, 'the vault listed');
$('#password').focus();
await typeKeys(PASSWORD);
await pressKey('Return');
await wait(() => $('#workspace') && noteItem('Tides'), 'unlocked');
// A new note, named in its prompt, with a link typed into it.
await pressKey('ctrl+n');
await wait(() => $('dialog [data-role=prompt]') === document.activeElement, 'the title asked');
await typeKeys('Pilot notes');
await pressKey('Return');
await wait(() => $('#note-title').textContent === 'Pilot notes', 'the note made');
if (!document.activeElement?.closest('#editor')) { await tabTo('#editor'); }
await pressKey('ctrl+End');
await pressKey('Return');
await typeKeys('ask about [[Tides');
await pressKey('Escape');
await typeKeys(']] first');
await pressKey('ctrl+s');
const pilot = await wait(() => noteItem('Pilot notes')?.dataset.id, 'the note listed');
out.linked = await wait(async () => (await ipc('plugin:notes|note_read', { noteId: pilot })).includes('[[Tides]]'), 'the link saved');
// Found by search, opened from the results with the arrow keys.
await pressKey('ctrl+k');
await wait(() => document.activeElement?.id === 'search-input', 'the search field');
await typeKeys('tides');
await wait(() => $$('#search-results li').some((li) => li.dataset.id !== pilot), 'Tides found');
// The new note names Tides too and may rank first: down the list past it,
// as a person reads the titles.
await pressKey('Down');
for (let i = 0; i < 5 && document.activeElement?.dataset?.id === pilot; i++) await pressKey('Down');
// A later answer to the same typing rebuilds the list: the keyboard stays
// on the result it was on.
const on = document.activeElement;
$('#search-input').dispatchEvent(new Event('input'));
await wait(() => !on.isConnected, 'the results rebuilt');
if (document.activeElement?.closest?.('#search-results li')?.dataset.id !== on.dataset?.id) {
  throw new Error(`the rebuilt results took the focus from the result (now on ${document.activeElement?.id || document.activeElement?.tagName})`);
}
await pressKey('Return');
await wait(() => $('#note-title').textContent === 'Tides', 'Tides opened from the search').catch((e) => {
  const hits = $$('#search-results li').map((li) => (li.dataset.id === pilot ? 'pilot' : 'other'));
  throw new Error(`${e.message}; title "${$('#note-title').textContent}", results ${hits.join(',')}, focus ${document.activeElement?.id || document.activeElement?.tagName}`);
});
await pressKey('ctrl+k');
await typeKeys('pilot');
await wait(() => $('#search-results li')?.dataset.id === pilot, 'the note found');
await pressKey('Down');
await pressKey('Return');
out.found = await wait(() => $('#note-title').textContent === 'Pilot notes', 'the note opened from the search');
// Moved into a folder through its prompt.
await pressKey('ctrl+shift+m');
await wait(() => $('dialog [data-role=prompt]') === document.activeElement, 'the folder asked');
await keys('key', 'ctrl+a');
await typeKeys('Harbour');
await pressKey('Return');
out.moved = await wait(() => noteItem('Pilot notes') && (ctx_folder() === 'Harbour') && 'Harbour', 'the note moved');
function ctx_folder() { return $$('#folder-tree li[data-folder]').some((li) => li.dataset.folder === 'Harbour') ? 'Harbour' : null; }
// To the trash, and back from it.
await pressKey('ctrl+shift+Delete');
await wait(() => !noteItem('Pilot notes'), 'the note in the trash');
// The search left the sidebar on its Search tab: back to Notes along the tabs.
await tabTo('.sidebar [role=tablist]');
for (let i = 0; i < 10 && document.activeElement?.id !== 'tab-files'; i++) await pressKey('Left');
await tabTo('#folder-tree');
for (let i = 0; i < 10 && document.activeElement?.id !== 'trash-folder'; i++) await pressKey('Down');
await pressKey('Return');
await wait(() => noteItem('Pilot notes'), 'the trash listed');
await tabTo('#note-list');
await pressKey('Down');
await wait(() => $('#note-title').textContent === 'Pilot notes', 'the trashed note opened');
await pressKey('ctrl+shift+o');
await wait(async () => !(await ipc('plugin:notes|note_read', { noteId: pilot })).includes('trashed'), 'the note restored');
out.restoredText = await ipc('plugin:notes|note_read', { noteId: pilot });
await tabTo('#folder-tree');
for (let i = 0; i < 10 && document.activeElement?.dataset.folder !== ''; i++) await pressKey('Up');
await pressKey('Return');
out.listedAgain = await wait(() => !!noteItem('Pilot notes'), 'the note listed again');
await shot('keyboard-walk');
return out;
