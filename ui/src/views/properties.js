// Frontmatter properties: those of the open note, and across the vault the
// keys in use with their values by note. The fields that a saved view of
// the vault may write (and this device has approved) are set here in place,
// through that view, with the value shown as the one expected on disk.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { frontmatterProperties } from '../core/indexer.js';
import { frontmatterFields, splitFrontmatter } from '../core/text.js';

// The saved views that may write fields on this device: a view without a
// version needs no approval, a versioned one the approved version.
export function writableViews(prefs) {
  const approvals = prefs?.view_approvals ?? {};
  return (Array.isArray(prefs?.saved_views) ? prefs.saved_views : [])
    .filter((v) => v && typeof v === 'object' && !Array.isArray(v) && v.write_fields?.length)
    .filter((v) => v.version === undefined || v.version === null || approvals[v.id] === v.version);
}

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
  // Fields written through a saved view.
  const viewFields = el('div', { id: 'view-fields' });
  let views = [];
  const drawViewFields = () => {
    const noteId = ctx.state.get('noteId');
    if (!noteId || !views.length) { viewFields.replaceChildren(); return; }
    const current = frontmatterFields(splitFrontmatter(ctx.state.get('noteText') ?? '').frontmatter);
    viewFields.replaceChildren(el('h3', { class: 'small' }, 'Set through a view'), ...views.flatMap((v) => v.write_fields.map((name) => {
      const has = Object.hasOwn(current, name);
      const input = el('input', { value: has ? current[name] : '', 'data-view': v.id, 'data-field': name });
      const set = async () => {
        const args = { noteId, viewId: v.id, field: name, expectedValue: has ? current[name] : null, newValue: input.value };
        try {
          const text = await ctx.call('notes', 'note_set_field', args);
          await ctx.noteWritten?.(noteId, text);
          ctx.say(`${name} set`);
        } catch (e) {
          if (e?.kind === 'FieldChanged') ctx.say(`${name} changed elsewhere meanwhile; nothing was written. Open the note again to see it.`, 'error');
          else ctx.fail(e);
        }
      };
      input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') set(); });
      return el('div', { class: 'row' }, field(`${name} (${v.name || v.id})`, input),
        button('Set', set, { 'data-action': 'set-field', 'aria-label': `Set ${name} through ${v.name || v.id}` }));
    })));
  };
  const refreshViews = async () => {
    if (!ctx.state.get('unlocked')) return;
    views = writableViews(await ctx.call('prefs', 'prefs_read', {}).catch(() => null));
    drawViewFields();
  };
  keys.addEventListener('change', showValues);
  ctx.state.watch('noteText', drawViewFields);
  ctx.state.watch('noteId', drawViewFields);
  ctx.state.watch('noteText', drawOwn);
  ctx.state.watch('indexVersion', refreshKeys);
  drawOwn();
  refreshKeys();
  refreshViews();
  return el('div', {}, el('h3', { class: 'small' }, 'This note'), own, viewFields,
    el('h3', { class: 'small' }, 'In the vault'), field('Property', keys), values);
}

registerView({ id: 'properties', area: 'inspector', label: 'Properties', order: 40, mount });
