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

// Up and down move along the rows of a list the focus is in (after a click
// on one, or Tab to it); a list that moves its own focus is left alone.
export function installListKeys(root = document) {
  root.addEventListener('keydown', (event) => {
    if ((event.key !== 'ArrowDown' && event.key !== 'ArrowUp') || event.defaultPrevented) return;
    const row = event.target.closest?.('ul.list > li[tabindex], ul.vault-list > li[tabindex]');
    if (!row) return;
    const step = event.key === 'ArrowDown' ? 'nextElementSibling' : 'previousElementSibling';
    let next = row[step];
    while (next && (next.hidden || !next.hasAttribute('tabindex'))) next = next[step];
    if (!next) return;
    event.preventDefault();
    next.focus();
  });
}

export function installShortcuts(ctx) {
  installListKeys();
  window.addEventListener('keydown', (event) => {
    const s = matchShortcut(event);
    if (!s) return;
    const fn = s.action === 'openSettings' ? ctx.state.get('openSettings') : ctx[s.action];
    if (typeof fn !== 'function') return;
    event.preventDefault();
    fn();
  });
}
