// How the vault's items look and stand: a colour for a note or a folder
// ("item_colors", keyed "note:<id>" or "folder:<path>"), an icon for a
// folder ("folder_icons", keyed by its path) and a folder's own order of
// its notes ("item_order", keyed by the folder's path, "" the top level).

export const ITEM_COLOURS = [
  ['#d64545', 'Red'], ['#e08a1e', 'Orange'], ['#c9a400', 'Yellow'], ['#3a9a48', 'Green'], ['#3b7dd8', 'Blue'], ['#8e5bd0', 'Purple'],
];
export const FOLDER_ICONS = [['▣', 'Box'], ['✦', 'Spark'], ['★', 'Star'], ['♦', 'Work'], ['⌂', 'Home'], ['☰', 'Shelf'], ['✚', 'Cross'], ['✈', 'Travel']];

export const noteKey = (id) => `note:${id}`;
export const folderKey = (path) => `folder:${path}`;

const map = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

// A stored colour the page can show ("#rgb" or "#rrggbb"), else null.
export function validColour(c) {
  return typeof c === 'string' && /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(c) ? c : null;
}

export function colourOf(prefs, key) {
  return validColour(map(prefs?.item_colors)[key]);
}

export function iconOf(prefs, path) {
  const i = map(prefs?.folder_icons)[path];
  return typeof i === 'string' && i.trim() ? i.trim() : null;
}

// The map with `key` set to `value`, or without it when `value` is null.
export function withEntry(stored, key, value) {
  const next = { ...map(stored) };
  if (value === null || value === undefined || value === '') delete next[key];
  else next[key] = value;
  return next;
}

// The notes in the folder's own order: those it lists first, in its order,
// then the rest as `rest` sorts them.
export function inOwnOrder(notes, prefs, container, rest) {
  const order = map(prefs?.item_order)[container];
  const ids = Array.isArray(order) ? order : [];
  const rank = new Map(ids.map((id, i) => [id, i]));
  const listed = notes.filter((n) => rank.has(n.id)).sort((a, b) => rank.get(a.id) - rank.get(b.id));
  return [...listed, ...rest(notes.filter((n) => !rank.has(n.id)))];
}

// The ids of `shown` (in the order shown) after moving `id` by `by`.
export function movedNote(shown, id, by) {
  const ids = shown.map((n) => n.id);
  const at = ids.indexOf(id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= ids.length) return null;
  [ids[at], ids[to]] = [ids[to], ids[at]];
  return ids;
}
