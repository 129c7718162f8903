// The editor's formatting actions as the toolbar, the slash menu and the
// key bindings name them: each id is the toolbar's and menu's item id and
// the keymap's command id. Chords are written as the editor reads them
// ("Mod-b": Ctrl on this platform).

export const EDITOR_ACTIONS = [
  { id: 'bold', label: 'Bold', icon: 'B', keys: ['Mod-b'] },
  { id: 'italic', label: 'Italic', icon: 'I', keys: ['Mod-i'] },
  { id: 'strikethrough', label: 'Strikethrough', icon: 'S', keys: ['Mod-Shift-x'] },
  { id: 'code', label: 'Inline code', icon: '<>', keys: ['Mod-Shift-e'] },
  { id: 'link', label: 'Link to a note', icon: '[[ ]]', keys: ['Mod-Alt-k'] },
  { id: 'heading-1', label: 'Heading 1', icon: 'H1', keys: ['Mod-Alt-1'] },
  { id: 'heading-2', label: 'Heading 2', icon: 'H2', keys: ['Mod-Alt-2'] },
  { id: 'heading-3', label: 'Heading 3', icon: 'H3', keys: ['Mod-Alt-3'] },
  { id: 'bullet-list', label: 'Bulleted list', icon: '•', keys: ['Mod-Shift-8'] },
  { id: 'numbered-list', label: 'Numbered list', icon: '1.', keys: ['Mod-Shift-7'] },
  { id: 'task', label: 'Task', icon: '☐', keys: ['Mod-Shift-9'] },
  { id: 'quote', label: 'Quote', icon: '❝', keys: ['Mod-Shift-.'] },
  { id: 'code-block', label: 'Code block', icon: '{ }', keys: ['Mod-Alt-c'] },
  { id: 'rule', label: 'Horizontal rule', icon: '—', keys: ['Mod-Alt--'] },
];

// The items in their stored order: those the order names first (known
// ids, each once), then the others in their own order; hidden ones left out.
export function arrangedItems(items, order, hidden) {
  const known = new Map(items.map((i) => [i.id, i]));
  const seen = new Set();
  const out = [];
  for (const id of Array.isArray(order) ? order : []) {
    if (!known.has(id) || seen.has(id)) continue;
    seen.add(id);
    out.push(known.get(id));
  }
  for (const i of items) if (!seen.has(i.id)) out.push(i);
  const off = new Set(Array.isArray(hidden) ? hidden : []);
  return out.filter((i) => !off.has(i.id));
}

// The full order after moving one item by `by` places among all items
// (hidden ones keep their places).
export function movedIds(items, order, id, by) {
  const ids = arrangedItems(items, order, []).map((i) => i.id);
  const at = ids.indexOf(id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= ids.length) return ids;
  [ids[at], ids[to]] = [ids[to], ids[at]];
  return ids;
}

// The chords of each action: a stored entry replaces its defaults (an
// empty list unbinds it).
export function bindingsOf(keymap) {
  const stored = keymap && typeof keymap === 'object' ? keymap : {};
  return EDITOR_ACTIONS.map((a) => ({ id: a.id, keys: Array.isArray(stored[a.id]) ? stored[a.id].filter((k) => typeof k === 'string' && k) : a.keys }));
}

// "Mod-Shift-x" as a person reads it: Ctrl+Shift+X.
export function chordLabel(chord) {
  const text = String(chord);
  const minus = text.endsWith('--');
  const parts = (minus ? text.slice(0, -2) : text).split('-').filter(Boolean);
  if (minus) parts.push('-');
  return parts.map((p) => (p === 'Mod' ? 'Ctrl' : p.length === 1 ? p.toUpperCase() : p)).join('+');
}

// A chord as a person types it ("Ctrl+Shift+X", "Ctrl+-") in the editor's
// notation ("Mod-Shift-x"); null when it names no key.
export function chordFromText(text) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  const minus = /\+-$/.test(t) || t === '-';
  const parts = (minus ? t.replace(/\+?-$/, '') : t).split('+').map((p) => p.trim()).filter(Boolean);
  if (minus) parts.push('-');
  if (!parts.length) return null;
  const names = { ctrl: 'Mod', control: 'Mod', mod: 'Mod', cmd: 'Mod', shift: 'Shift', alt: 'Alt', option: 'Alt' };
  const key = parts.pop();
  const mods = parts.map((p) => names[p.toLowerCase()]);
  if (mods.some((m) => !m)) return null;
  return [...mods, key.length === 1 ? key.toLowerCase() : key].join('-');
}
