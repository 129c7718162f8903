// The tags pane: the vault's tag tree with counts; a tag lists its notes.
import { registerView } from '../core/registry.js';
import { el } from '../core/dom.js';

function mount(ctx) {
  const tree = el('ul', { id: 'tag-tree', class: 'tree', role: 'tree', 'aria-label': 'Tags' });
  const notes = el('ul', { id: 'tag-notes', class: 'list', 'aria-label': 'Notes with the tag' });
  const heading = el('h3', { class: 'small', id: 'tag-heading' });
  let chosen = null;
  const pick = async (key) => {
    chosen = key;
    for (const li of tree.children) li.classList.toggle('selected', li.dataset.tag === key);
    try {
      const ids = (await ctx.call('vault-indices', 'vault_indices_by_tag', { foldedTag: key })) ?? [];
      const all = ctx.state.get('notes') ?? [];
      heading.textContent = `#${key}: ${ids.length} notes`;
      notes.replaceChildren(...ids.map((id) => {
        const li = el('li', { tabindex: '0', 'data-id': id }, all.find((n) => n.id === id)?.title || 'Untitled');
        li.addEventListener('click', () => ctx.openNote(id));
        li.addEventListener('keydown', (e) => { if (e.key === 'Enter') ctx.openNote(id); });
        return li;
      }));
    } catch (e) { ctx.fail(e); }
  };
  const refresh = async () => {
    if (!ctx.state.get('unlocked')) return;
    try {
      const nodes = (await ctx.call('vault-indices', 'vault_indices_tag_tree', {})) ?? [];
      ctx.state.set('tags', nodes.map((n) => n.key));
      tree.replaceChildren(...nodes.map((n) => {
        const li = el('li', { role: 'treeitem', tabindex: '0', 'data-tag': n.key, 'aria-level': String(n.depth),
          style: `padding-left:${(n.depth - 1) * 0.9 + 0.3}rem`, class: n.key === chosen ? 'selected' : '' },
        `#${n.display}`, el('span', { class: 'muted small' }, ` ${n.subtreeCount}`));
        li.addEventListener('click', () => pick(n.key));
        li.addEventListener('keydown', (e) => { if (e.key === 'Enter') pick(n.key); });
        return li;
      }));
      if (!nodes.length) tree.append(el('li', { class: 'muted' }, 'No tags yet: write #tag in a note'));
      if (chosen) pick(chosen);
    } catch (e) { ctx.fail(e); }
  };
  ctx.state.watch('indexVersion', refresh);
  refresh();
  return el('div', {}, tree, heading, notes);
}

registerView({ id: 'tags', area: 'sidebar', label: 'Tags', order: 30, eager: true, mount });
