// Frontmatter properties: those of the open note, and across the vault the
// keys in use with their values by note.
import { registerView } from '../core/registry.js';
import { el, field } from '../core/dom.js';
import { frontmatterProperties } from '../core/indexer.js';
import { splitFrontmatter } from '../core/text.js';

const shown = (p) => (p.elements ? p.elements.map((e) => e.value).join(', ') : p.value ?? '');

function mount(ctx) {
  const own = el('dl', { id: 'note-properties', class: 'props' });
  const keys = el('select', { id: 'property-key', 'aria-label': 'Property' });
  const values = el('ul', { id: 'property-values', class: 'list' });
  const drawOwn = () => {
    const props = frontmatterProperties(splitFrontmatter(ctx.state.get('noteText') ?? '').frontmatter);
    own.replaceChildren(...(props.length ? props.flatMap((p) => [el('dt', {}, p.key), el('dd', { title: p.type }, shown(p))]) : [el('dd', { class: 'muted' }, 'No properties')]));
  };
  const showValues = async () => {
    if (!keys.value) { values.replaceChildren(); return; }
    try {
      const pairs = (await ctx.call('vault-indices', 'vault_indices_property_values', { key: keys.value })) ?? [];
      const notes = ctx.state.get('notes') ?? [];
      values.replaceChildren(...pairs.map(([id, p]) => {
        const li = el('li', { tabindex: '0' }, el('strong', {}, shown(p) || '—'), el('span', { class: 'muted small' }, ` ${notes.find((n) => n.id === id)?.title ?? 'Untitled'}`));
        li.addEventListener('click', () => ctx.openNote(id));
        return li;
      }));
    } catch (e) { ctx.fail(e); }
  };
  const refreshKeys = async () => {
    if (!ctx.state.get('unlocked')) return;
    try {
      const list = (await ctx.call('vault-indices', 'vault_indices_property_keys', {})) ?? [];
      const keep = keys.value;
      keys.replaceChildren(el('option', { value: '' }, 'Choose a property'), ...list.map((k) => el('option', { value: k }, k)));
      if (list.includes(keep)) keys.value = keep;
      showValues();
    } catch (e) { ctx.fail(e); }
  };
  keys.addEventListener('change', showValues);
  ctx.state.watch('noteText', drawOwn);
  ctx.state.watch('indexVersion', refreshKeys);
  drawOwn();
  refreshKeys();
  return el('div', {}, el('h3', { class: 'small' }, 'This note'), own, el('h3', { class: 'small' }, 'In the vault'), field('Property', keys), values);
}

registerView({ id: 'properties', area: 'inspector', label: 'Properties', order: 40, mount });
