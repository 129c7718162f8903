// The filter tree in plain controls (a select of what the node takes in,
// the fields of its kind, the conditions of "all of" and "any of"), and
// the vault's indexes as the tree's matching asks them.
import { button, el } from './dom.js';
import { fold } from './indexer.js';
import { FILTER_KINDS, PROPERTY_OPS, emptyNode } from './saved-views.js';

export const select = (options, value, attrs = {}) => {
  const s = el('select', attrs, ...options.map(([v, label]) => el('option', { value: v }, label)));
  s.value = value;
  return s;
};

// The controls of one filter node; `set` replaces the node in its parent.
export function nodeEditor(node, set, depth = 0) {
  const box = el('div', { class: 'filter-node', 'data-kind': node.kind, 'data-depth': String(depth) });
  const kind = select(FILTER_KINDS, node.kind, { 'data-filter-kind': '', 'aria-label': 'Which notes' });
  kind.addEventListener('change', () => set(emptyNode(kind.value)));
  const text = (member, label) => {
    const input = el('input', { type: 'text', value: node[member] ?? '', 'data-filter-member': member, 'aria-label': label, placeholder: label });
    input.addEventListener('input', () => { node[member] = input.value; });
    return input;
  };
  const row = el('div', { class: 'row' }, kind);
  if (node.kind === 'hasTag') row.append(text('tag', 'tag'));
  if (node.kind === 'inFolder') row.append(text('path', 'folder'));
  if (node.kind === 'search') row.append(text('query', 'words'));
  if (node.kind === 'property') {
    const op = select(PROPERTY_OPS, node.op, { 'data-filter-member': 'op', 'aria-label': 'comparison' });
    op.addEventListener('change', () => { node.op = op.value; });
    row.append(text('key', 'property'), op, text('value', 'value'));
  }
  box.append(row);
  if (node.kind === 'and' || node.kind === 'or') {
    const list = el('div', { class: 'filter-children' });
    const draw = () => list.replaceChildren(...node.children.map((c, i) => el('div', { class: 'row filter-child' },
      nodeEditor(c, (next) => { node.children[i] = next; draw(); }, depth + 1),
      button('Remove', () => { node.children.splice(i, 1); draw(); }, { 'data-filter-remove': '', 'aria-label': 'Remove this condition' }))));
    draw();
    box.append(list, button('Add a condition', () => { node.children.push(emptyNode('hasTag')); draw(); }, { 'data-filter-add': '' }));
  }
  if (node.kind === 'not') box.append(el('div', { class: 'filter-children' }, nodeEditor(node.child, (next) => { node.child = next; set(node); }, depth + 1)));
  return box;
}

export function indexSource(ctx) {
  return {
    tagged: async (tag) => (await ctx.call('vault-indices', 'vault_indices_by_tag', { foldedTag: fold(String(tag).replace(/^#/, '')) })) ?? [],
    searched: async (query) => ((await ctx.call('notes', 'note_search', { query })) ?? []).map((h) => h.note_id).filter(Boolean),
    property: async (key) => ((await ctx.call('vault-indices', 'vault_indices_property_values', { key })) ?? [])
      .map(([id, p]) => [id, p?.elements ? p.elements.map((e) => e.value).join(', ') : p?.value ?? '']),
  };
}
