// Saved views in the main pane: the vault's views listed in their order,
// each opened as a table, list, cards or board of the notes its filter
// takes in; made and changed with a form whose filter is built from
// plain controls; moved up and down (set_view_order); approved on this
// device for writing fields (set_view_approval); and deleted.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el, field } from '../core/dom.js';
import { entries } from './layout-settings.js';
import { VIEW_TYPES, approvalOf, describeFilter, movedOrder, newView, notesMatching, orderedViews } from '../core/saved-views.js';
import { indexSource, nodeEditor, select } from '../core/filter-editor.js';

function mount(ctx) {
  const pane = el('section', { id: 'saved-views', class: 'home-pane views-pane', hidden: true, 'aria-label': 'Saved views' });
  let editing = null;   // the view in the form, a copy
  let opened = null;    // the id of the view shown
  const prefs = () => ctx.state.get('prefs') ?? {};
  const write = async (setter, args, done) => {
    try { await ctx.setPref(setter, args); if (done) ctx.say(done); } catch (e) { ctx.fail(e); }
  };

  const source = indexSource(ctx);

  const noteLink = (n) => {
    const a = el('a', { href: '#', 'data-note': n.id }, n.title || 'Untitled');
    a.addEventListener('click', (e) => { e.preventDefault(); close(); ctx.openNote(n.id); });
    return a;
  };
  const results = el('div', { id: 'view-results' });
  const showView = async (view) => {
    opened = view.id;
    const notes = (ctx.state.get('notes') ?? []).filter((n) => !n.trashed);
    let ids = [];
    try { ids = await notesMatching(view.filters, notes, source); } catch (e) { ctx.fail(e); }
    if (opened !== view.id) return;
    const taken = ids.map((id) => notes.find((n) => n.id === id)).sort((a, b) => (a.title || '').localeCompare(b.title || ''));
    const head = el('div', { class: 'row' }, el('h3', {}, view.name || 'Untitled view'), el('span', { class: 'muted small' }, ` ${taken.length} notes, ${describeFilter(view.filters)}`));
    let body;
    if (view.view_type === 'table') {
      body = el('table', { class: 'view-table', 'data-view-type': 'table' },
        el('thead', {}, el('tr', {}, el('th', {}, 'Note'), el('th', {}, 'Folder'))),
        el('tbody', {}, ...taken.map((n) => el('tr', { 'data-row': n.id }, el('td', {}, noteLink(n)), el('td', {}, n.folder || '—')))));
    } else if (view.view_type === 'cards') {
      body = el('div', { class: 'home-cards', 'data-view-type': 'cards' }, ...taken.map((n) => el('article', { class: 'home-card', 'data-row': n.id }, noteLink(n), el('p', { class: 'muted small' }, n.folder || ''))));
    } else if (view.view_type === 'board') {
      // Lanes by folder: the one grouping every note has.
      const lanes = new Map();
      for (const n of taken) { const k = n.folder || ''; if (!lanes.has(k)) lanes.set(k, []); lanes.get(k).push(n); }
      body = el('div', { class: 'home-cards', 'data-view-type': 'board' }, ...[...lanes].map(([lane, ns]) => el('article', { class: 'home-card', 'data-lane': lane },
        el('strong', {}, lane || 'Top folder'), el('ul', { class: 'list' }, ...ns.map((n) => el('li', { 'data-row': n.id }, noteLink(n)))))));
    } else {
      body = el('ul', { class: 'list', 'data-view-type': 'list' }, ...taken.map((n) => el('li', { 'data-row': n.id }, noteLink(n))));
    }
    results.replaceChildren(head, taken.length ? body : el('p', { class: 'muted' }, 'No note matches this view.'));
  };

  const form = el('div', { id: 'view-form' });
  const drawForm = () => {
    if (!editing) { form.replaceChildren(); return; }
    const v = editing;
    const name = el('input', { type: 'text', id: 'view-name', value: v.name ?? '' });
    name.addEventListener('input', () => { v.name = name.value; });
    const type = select(VIEW_TYPES, v.view_type, { id: 'view-type' });
    type.addEventListener('change', () => { v.view_type = type.value; });
    const version = el('input', { type: 'number', id: 'view-version-number', min: '0', value: v.version ?? '' });
    const fields = el('input', { type: 'text', id: 'view-write-fields', value: (v.write_fields ?? []).join(', '), placeholder: 'status, due' });
    const tree = el('div', { id: 'view-filter' });
    const drawTree = () => tree.replaceChildren(nodeEditor(v.filters, (next) => { v.filters = next; drawTree(); }));
    drawTree();
    const save = async () => {
      if (!v.name.trim()) { ctx.say('Give the view a name.', 'error'); name.focus(); return; }
      const out = { ...v, name: v.name.trim() };
      if (version.value === '') delete out.version; else out.version = Number(version.value);
      const wf = entries(fields.value);
      if (wf.length) out.write_fields = wf; else delete out.write_fields;
      await write('upsert_saved_view', { view: out }, `View ${out.name} saved.`);
      editing = null;
      drawForm();
      draw();
      showView(out);
    };
    form.replaceChildren(el('h3', {}, 'View'),
      el('div', { class: 'row' }, field('Name', name), field('Shown as', type)),
      el('p', { class: 'small' }, 'Notes it takes in:'), tree,
      el('div', { class: 'row' }, field('Version (raise it when you change the view: each device then asks before using the new one)', version),
        field('Fields it may write (comma separated)', fields)),
      el('div', { class: 'row' }, button('Save view', save, { id: 'view-save' }), button('Cancel', () => { editing = null; drawForm(); }, { id: 'view-cancel' })));
    name.focus();
  };

  const list = el('ul', { id: 'view-list', class: 'list' });
  const draw = () => {
    if (pane.hidden) return;
    const p = prefs();
    const views = orderedViews(p);
    list.replaceChildren(...views.map((v, i) => {
      const state = approvalOf(p, v);
      const approve = state === 'not-approved'
        ? button(`Approve version ${v.version}`, () => write('set_view_approval', { viewId: v.id, version: v.version }, `${v.name} approved on this device.`), { 'data-view-approve': v.id })
        : state === 'approved'
          ? button('Withdraw approval', () => write('set_view_approval', { viewId: v.id, version: null }, `Approval of ${v.name} withdrawn.`), { 'data-view-withdraw': v.id })
          : null;
      return el('li', { 'data-view': v.id, class: opened === v.id ? 'selected' : null },
        el('div', { class: 'view-summary' }, el('strong', {}, v.name || 'Untitled view'),
          el('span', { class: 'muted small' }, ` ${VIEW_TYPES.find(([t]) => t === v.view_type)?.[1] ?? v.view_type}, ${describeFilter(v.filters)}`),
          state === 'not-approved' ? el('span', { class: 'small', 'data-approval': 'needed' }, ' needs approval to write fields') : null),
        button('Open', () => showView(v), { 'data-view-open': v.id }),
        button('Edit', () => { editing = structuredClone(v); drawForm(); }, { 'data-view-edit': v.id }),
        button('↑', () => write('set_view_order', { order: movedOrder(views, i, -1) }), { disabled: i === 0, 'aria-label': `Move ${v.name} up`, 'data-view-up': v.id }),
        button('↓', () => write('set_view_order', { order: movedOrder(views, i, 1) }), { disabled: i === views.length - 1, 'aria-label': `Move ${v.name} down`, 'data-view-down': v.id }),
        approve,
        button('Delete', async () => {
          if (!(await confirmDialog('Delete the view', `Delete the view ${v.name || 'Untitled view'}? Its notes stay as they are.`, 'Delete', { cancelFirst: true }))) return;
          if (opened === v.id) { opened = null; results.replaceChildren(); }
          write('delete_saved_view', { id: v.id }, `View ${v.name} deleted.`);
        }, { 'data-view-delete': v.id }));
    }));
    if (!views.length) list.replaceChildren(el('li', { class: 'muted' }, 'No saved views yet.'));
  };

  pane.append(
    el('div', { class: 'row' }, el('h2', {}, 'Saved views'), el('span', { class: 'spacer' }),
      button('New view', () => { editing = newView(); drawForm(); }, { id: 'view-new' }), button('Close', close, { id: 'views-close' })),
    list, form, results);
  const open = () => {
    const area = document.querySelector('.editor-area');
    if (area && pane.parentNode !== area) area.append(pane);
    pane.hidden = false;
    draw();
  };
  function close() { pane.hidden = true; }
  ctx.openViews = open;
  ctx.closeViews = close;
  ctx.state.watch('prefs', draw);
  // The view shown follows its notes as they change: an unlock's indexing
  // still under way, a note saved or pulled.
  const reshow = () => {
    if (!opened || pane.hidden) return;
    const view = orderedViews(ctx.state.get('prefs')).find((v) => v.id === opened);
    if (view) showView(view);
  };
  ctx.state.watch('notes', reshow);
  ctx.state.watch('indexVersion', reshow);
  // A search filter reads the text, which any save may change.
  ctx.state.on('note-changed', reshow);
  ctx.state.watch('unlocked', (on) => { if (!on) { editing = null; opened = null; results.replaceChildren(); drawForm(); close(); } });
  return button('Views', open, { id: 'open-views', title: 'The saved views of this vault' });
}

registerView({ id: 'saved-views', area: 'toolbar', label: 'Views', order: 6, mount });
