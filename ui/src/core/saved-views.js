// Saved views as the page handles them: the filter tree's kinds and
// operators, a new empty view, the views in their stored order, and the
// notes a tree takes in, asked of the vault's indexes through `source`.

export const VIEW_TYPES = [['table', 'Table'], ['list', 'List'], ['cards', 'Cards'], ['board', 'Board']];

export const FILTER_KINDS = [
  ['all', 'Every note'],
  ['hasTag', 'Has the tag'],
  ['inFolder', 'Is in the folder'],
  ['search', 'Contains the words'],
  ['property', 'Has the property'],
  ['and', 'All of these'],
  ['or', 'Any of these'],
  ['not', 'Not this'],
];

export const PROPERTY_OPS = [
  ['==', 'is'], ['!=', 'is not'], ['contains', 'contains'],
  ['>', 'is more than'], ['<', 'is less than'], ['>=', 'is at least'], ['<=', 'is at most'],
];

// A node of `kind` with its members empty, as the tree needs them.
export function emptyNode(kind) {
  switch (kind) {
    case 'and': case 'or': return { kind, children: [] };
    case 'not': return { kind, child: { kind: 'all' } };
    case 'hasTag': return { kind, tag: '' };
    case 'inFolder': return { kind, path: '' };
    case 'search': return { kind, query: '' };
    case 'property': return { kind, key: '', op: '==', value: '' };
    default: return { kind: 'all' };
  }
}

export function newView(now = Date.now()) {
  return { id: `view-${now.toString(36)}`, name: '', view_type: 'table', filters: { kind: 'all' } };
}

// The readable views, those named in `view_order` first in that order, the
// others after them as stored.
export function orderedViews(prefs) {
  const views = (Array.isArray(prefs?.saved_views) ? prefs.saved_views : [])
    .filter((v) => v && typeof v === 'object' && !Array.isArray(v) && typeof v.id === 'string');
  const order = Array.isArray(prefs?.view_order) ? prefs.view_order : [];
  const rank = (v) => { const i = order.indexOf(v.id); return i < 0 ? order.length : i; };
  return views.map((v, i) => ({ v, i })).sort((a, b) => rank(a.v) - rank(b.v) || a.i - b.i).map(({ v }) => v);
}

// The order after moving the view at `index` by `by` places.
export function movedOrder(views, index, by) {
  const ids = views.map((v) => v.id);
  const to = index + by;
  if (to < 0 || to >= ids.length) return ids;
  [ids[index], ids[to]] = [ids[to], ids[index]];
  return ids;
}

// Whether this device may write fields through the view: one without a
// version needs no approval, a versioned one its version approved here.
export function approvalOf(prefs, view) {
  if (view.version === undefined || view.version === null) return 'none-needed';
  return prefs?.view_approvals?.[view.id] === view.version ? 'approved' : 'not-approved';
}

const asNumber = (s) => (/^\s*-?\d+(\.\d+)?\s*$/.test(s) ? Number(s) : null);

export function compareProperty(actual, op, expected) {
  const a = String(actual ?? ''), e = String(expected ?? '');
  if (op === 'contains') return a.toLowerCase().includes(e.toLowerCase());
  if (op === '==') return a === e;
  if (op === '!=') return a !== e;
  const na = asNumber(a), ne = asNumber(e);
  // A number asked for is never met by a text.
  if (ne !== null && na === null) return false;
  const [x, y] = na !== null && ne !== null ? [na, ne] : [a, e];
  if (op === '>') return x > y;
  if (op === '<') return x < y;
  if (op === '>=') return x >= y;
  if (op === '<=') return x <= y;
  return false;
}

// The ids of the notes the tree takes in, among `notes` ({id, folder}).
// source: { tagged(tag), searched(query), property(key) → [[id, text]] }.
export async function notesMatching(node, notes, source) {
  const all = new Set(notes.map((n) => n.id));
  const walk = async (n) => {
    switch (n?.kind) {
      case 'all': return new Set(all);
      case 'hasTag': return new Set((await source.tagged(n.tag)).filter((id) => all.has(id)));
      case 'inFolder': {
        const path = String(n.path ?? '').replace(/^\/+|\/+$/g, '');
        return new Set(notes.filter((x) => (x.folder ?? '') === path || (path && (x.folder ?? '').startsWith(`${path}/`))).map((x) => x.id));
      }
      case 'search': return n.query.trim() ? new Set((await source.searched(n.query)).filter((id) => all.has(id))) : new Set();
      case 'property': return new Set((await source.property(n.key)).filter(([id, v]) => all.has(id) && compareProperty(v, n.op, n.value)).map(([id]) => id));
      case 'and': {
        let out = new Set(all);
        for (const c of n.children ?? []) { const s = await walk(c); out = new Set([...out].filter((id) => s.has(id))); }
        return out;
      }
      case 'or': {
        const out = new Set();
        for (const c of n.children ?? []) for (const id of await walk(c)) out.add(id);
        return out;
      }
      case 'not': { const s = await walk(n.child); return new Set([...all].filter((id) => !s.has(id))); }
      default: return new Set();
    }
  };
  const taken = await walk(node);
  return notes.filter((n) => taken.has(n.id)).map((n) => n.id);
}

// A sentence for a tree, for the list of views.
export function describeFilter(n) {
  switch (n?.kind) {
    case 'all': return 'every note';
    case 'hasTag': return `tagged #${n.tag}`;
    case 'inFolder': return `in ${n.path || 'the top folder'}`;
    case 'search': return `containing “${n.query}”`;
    case 'property': return `${n.key} ${PROPERTY_OPS.find(([o]) => o === n.op)?.[1] ?? n.op} ${n.value}`;
    case 'and': return n.children?.length ? n.children.map(describeFilter).join(' and ') : 'every note';
    case 'or': return n.children?.length ? `(${n.children.map(describeFilter).join(' or ')})` : 'no note';
    case 'not': return `not ${describeFilter(n.child)}`;
    default: return 'a filter of a newer version';
  }
}
