// The keyboard shortcuts, listed.
import { registerView } from '../core/registry.js';
import { el } from '../core/dom.js';
import { SHORTCUTS } from '../core/shortcuts.js';

function mount() {
  const key = (s) => [s.ctrl ? 'Ctrl' : '', s.shift ? 'Shift' : '', s.key === ',' ? ',' : s.key.toUpperCase()].filter(Boolean).join('+');
  return el('div', { class: 'settings-page' }, el('table', { id: 'shortcuts' },
    el('tbody', {}, ...SHORTCUTS.map((s) => el('tr', {}, el('th', { scope: 'row' }, s.label), el('td', {}, el('kbd', {}, key(s))))),
      el('tr', {}, el('th', { scope: 'row' }, 'Move between tabs'), el('td', {}, el('kbd', {}, '←'), ' ', el('kbd', {}, '→'))),
      el('tr', {}, el('th', { scope: 'row' }, 'Close a dialog'), el('td', {}, el('kbd', {}, 'Esc'))))));
}

registerView({ id: 'keyboard', area: 'settings', label: 'Keyboard', order: 90, mount });
