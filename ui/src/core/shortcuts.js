// Keyboard shortcuts of the main window. Each maps to an action another
// module put on the context; an action not present does nothing.
export const SHORTCUTS = [
  { key: 'n', ctrl: true, action: 'newNote', label: 'New note' },
  { key: 'k', ctrl: true, action: 'focusSearch', label: 'Search' },
  { key: 's', ctrl: true, action: 'save', label: 'Save' },
  { key: 'l', ctrl: true, action: 'lock', label: 'Lock' },
  { key: 'e', ctrl: true, action: 'toggleView', label: 'Editor / rendered / both' },
  { key: 'd', ctrl: true, shift: true, action: 'dailyNote', label: 'Daily note' },
  { key: ',', ctrl: true, action: 'openSettings', label: 'Settings' },
  { key: 'm', ctrl: true, shift: true, action: 'moveNote', label: 'Move note' },
  { key: 'r', ctrl: true, shift: true, action: 'renameNote', label: 'Rename note' },
  { key: 'delete', ctrl: true, shift: true, action: 'deleteNote', label: 'Move to trash (in the trash: delete for good)' },
  { key: 'o', ctrl: true, shift: true, action: 'restoreNote', label: 'Restore from the trash' },
];

export function matchShortcut(event, table = SHORTCUTS) {
  const ctrl = event.ctrlKey || event.metaKey;
  return table.find((s) => s.key === event.key.toLowerCase() && !!s.ctrl === ctrl && !!s.shift === !!event.shiftKey && !event.altKey) ?? null;
}

export function installShortcuts(ctx) {
  window.addEventListener('keydown', (event) => {
    const s = matchShortcut(event);
    if (!s) return;
    const fn = s.action === 'openSettings' ? ctx.state.get('openSettings') : ctx[s.action];
    if (typeof fn !== 'function') return;
    event.preventDefault();
    fn();
  });
}
