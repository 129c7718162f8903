// The folder tree and the note list: sort, filter, a virtualised list that
// stays quick at ten thousand notes, and note creation, rename, move,
// deletion, the archive, folder notes and the daily and periodic notes.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el, field, modal, promptDialog } from '../core/dom.js';
import { installColorGroups } from '../core/color-groups.js';
import { FOLDER_ICONS, ITEM_COLOURS, colourOf, folderKey, iconOf, inOwnOrder, movedNote, noteKey, withEntry } from '../core/item-look.js';
import { TRASH, filterNotes, folderTree, normalizeFolder, setFrontmatterField, sortNotes } from '../core/text.js';
import { ARCHIVE, archiveOn, folderNoteOf, inArchive, listTime, newNoteFolder, openTaskNotes, sameFolder } from '../core/note-display.js';
import { fold } from '../core/indexer.js';
import { relinkText } from '../core/links.js';
import { count } from '../core/messages.js';
import { fetchNotes } from '../core/notes.js';

const ROW = 28;

export function virtualList(container, rowHeight, renderRow) {
  const spacer = el('div', { class: 'vlist-spacer' });
  const layer = el('ul', { class: 'vlist-rows', role: 'listbox' });
  container.append(spacer, layer);
  let items = [];
  const paint = () => {
    const top = container.scrollTop;
    const height = container.clientHeight || 600;
    const first = Math.max(0, Math.floor(top / rowHeight) - 5);
    const last = Math.min(items.length, Math.ceil((top + height) / rowHeight) + 5);
    layer.style.transform = `translateY(${first * rowHeight}px)`;
    layer.replaceChildren(...items.slice(first, last).map((item, k) => renderRow(item, first + k)));
  };
  container.addEventListener('scroll', () => requestAnimationFrame(paint), { passive: true });
  return {
    set(next) {
      items = next;
      spacer.style.height = `${items.length * rowHeight}px`;
      paint();
      container.dataset.painted = String(Number(container.dataset.painted ?? 0) + 1);  // how many lists it has shown
    },
    paint,
    items: () => items,
    layer,
  };
}

function mount(ctx) {
  const filter = el('input', { type: 'search', id: 'note-filter', placeholder: 'Filter by title' });
  // A folder's own order (set with Move up and Move down) goes first; the
  // notes it does not list follow by title.
  const sort = el('select', { id: 'note-sort' },
    el('option', { value: 'own' }, 'Own order, then A–Z'), el('option', { value: 'title' }, 'Title A–Z'), el('option', { value: 'created' }, 'Newest first'),
    el('option', { value: 'created-asc' }, 'Oldest first'));
  const tree = el('ul', { id: 'folder-tree', class: 'tree', role: 'tree', 'aria-label': 'Folders' });
  const scroller = el('div', { id: 'note-list', class: 'vlist', tabindex: '0', 'aria-label': 'Notes' });
  const shownCount = el('span', { class: 'muted small', id: 'note-count' });
  let folder = null;
  // The notes holding an open task, for the task marker.
  let taskNotes = new Set();
  const favourites = () => { const f = ctx.state.get('prefs')?.favorites; return Array.isArray(f) ? f : []; };
  const favourite = (id) => favourites().includes(id);
  const list = virtualList(scroller, ROW, (note) => {
    const li = el('li', { 'data-id': note.id, role: 'option', tabindex: '-1', class: note.id === ctx.state.get('noteId') ? 'selected' : '',
      'aria-selected': String(note.id === ctx.state.get('noteId')), title: note.folder ? `${note.folder}/${note.title}` : note.title },
    note.title || 'Untitled');
    if (favourite(note.id)) { li.classList.add('favourite'); li.setAttribute('aria-description', 'favourite'); }
    const prefs = ctx.state.get('prefs');
    const time = prefs?.show_note_timestamps === false ? null : listTime(note);
    if (time) li.dataset.time = time;
    if (prefs?.show_task_marker !== false && taskNotes.has(note.id)) { li.dataset.openTasks = 'true'; li.setAttribute('aria-description', [li.getAttribute('aria-description'), 'open tasks'].filter(Boolean).join(', ')); }
    const colour = colourOf(ctx.state.get('prefs'), noteKey(note.id)) ?? ctx.state.get('groupColours')?.get(note.id) ?? null;
    if (colour) { li.classList.add('coloured'); li.style.setProperty('--item-colour', colour); li.dataset.colour = colour; }
    li.draggable = true;
    li.addEventListener('dragstart', (e) => { e.dataTransfer.setData('application/x-zuvo-note', note.id); e.dataTransfer.effectAllowed = 'move'; });
    li.addEventListener('click', () => ctx.openNote(note.id));
    return li;
  });
  scroller.addEventListener('keydown', (e) => {
    const items = list.items();
    const i = items.findIndex((n) => n.id === ctx.state.get('noteId'));
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      const next = items[Math.max(0, Math.min(items.length - 1, i + (e.key === 'ArrowDown' ? 1 : -1)))];
      if (next) ctx.openNote(next.id);
      e.preventDefault();
    }
  });

  // Up and down move along the folders.
  tree.addEventListener('keydown', (e) => {
    const li = e.target.closest('li');
    if (!li || (e.key !== 'ArrowDown' && e.key !== 'ArrowUp')) return;
    e.preventDefault();
    (e.key === 'ArrowDown' ? li.nextElementSibling : li.previousElementSibling)?.focus();
  });
  let treeHadFocus = false;
  const collapsed = new Set();
  // Moves any note (open or not) into `to`.
  const moveTo = async (id, to) => {
    try {
      if (id === ctx.state.get('noteId')) { await ctx.setNoteFields({ folder: to }); return; }
      const text = await ctx.call('notes', 'note_read', { noteId: id });
      const next = setFrontmatterField(text, 'folder', to);
      await ctx.call('notes', 'note_write_batch_transactional', { notes: [{ noteId: id, plaintext: next }] });
      await ctx.indexNote(id, next);
      await ctx.noteChanged(id);
      ctx.say(to ? `Moved to ${to}` : 'Moved to the top level');
    } catch (e) { ctx.fail(e); }
  };
  const folderNames = () => [...new Set(['', ...(ctx.state.get('notes') ?? []).filter((n) => !n.trashed).map((n) => n.folder),
    ...(ctx.state.get('prefs')?.deliberate_folders ?? [])].map(normalizeFolder))].sort();
  // A folder of its own, kept while it holds no note.
  ctx.newFolder = async () => {
    const name = normalizeFolder(await promptDialog('New folder', 'Folder (use / for sub-folders)', folder && folder !== TRASH && folder !== ARCHIVE ? `${folder}/` : ''));
    if (!name) return;
    try { await ctx.setPref('set_deliberate_folders', { mutation: { add: [name], remove: [] } }); folder = name; paint(); ctx.say(`Folder ${name} made`); } catch (e) { ctx.fail(e); }
  };
  // The chosen folder renamed: its notes and its sub-folders' move with it.
  ctx.renameFolder = async () => {
    if (!folder || folder === TRASH || folder === ARCHIVE) { ctx.say('Choose a folder in the tree first.'); return; }
    const from = folder;
    const to = normalizeFolder(await promptDialog('Rename folder', 'New name (use / for sub-folders)', from));
    if (!to || to === from) return;
    const under = (f) => f === from || f.startsWith(`${from}/`);
    const moved = (f) => to + f.slice(from.length);
    try {
      // The open note moves through the editor, the others in one write.
      // The folders are read from the notes themselves: the list in the
      // window may still lag a note moved a moment ago.
      const listed = await fetchNotes(ctx.call);
      const openNote = listed.find((n) => n.id === ctx.state.get('noteId'));
      const updates = [];
      for (const n of listed.filter((x) => under(x.folder) && x.id !== openNote?.id)) {
        const text = await ctx.call('notes', 'note_read', { noteId: n.id });
        updates.push({ noteId: n.id, plaintext: setFrontmatterField(text, 'folder', moved(n.folder)) });
      }
      if (updates.length) await ctx.call('notes', 'note_write_batch_transactional', { notes: updates });
      const keptNow = (ctx.state.get('prefs')?.deliberate_folders ?? []).filter(under);
      if (keptNow.length) await ctx.setPref('set_deliberate_folders', { mutation: { add: keptNow.map(moved), remove: keptNow } });
      // What is closed to the AI features, the command line and each outside
      // connection follows the folder, or the moved notes would be open; an
      // archived sub-folder stays archived.
      const renamed = { renamePrefix: [{ from, to }] };
      await ctx.setPref('set_archived_folders', { mutation: renamed });
      await ctx.setPref('set_ai_excluded_folders', { mutation: renamed });
      await ctx.setPref('set_cli_excluded_folders', { mutation: renamed });
      await ctx.setPref('rewrite_mcp_folder_paths', { from, to });
      for (const u of updates) { await ctx.indexNote(u.noteId, u.plaintext); await ctx.noteChanged(u.noteId); }
      if (openNote && under(openNote.folder)) await ctx.setNoteFields({ folder: moved(openNote.folder) });
      folder = to;
      paint();
      ctx.say(`Folder ${from} is now ${to}`);
    } catch (e) { ctx.fail(e); }
  };
  const drawTree = (notes) => {
    treeHadFocus = tree.contains(document.activeElement);
    const prefs = ctx.state.get('prefs');
    const kept = Array.isArray(prefs?.deliberate_folders) ? prefs.deliberate_folders : [];
    // Archived folders and notes leave the tree for the Archive entry.
    const rootNode = folderTree(notes.filter((n) => !n.trashed && !inArchive(prefs, n)), kept.filter((k) => !inArchive(prefs, { folder: normalizeFolder(k) })));
    const item = (node, depth) => {
      const open = !collapsed.has(node.path);
      const li = el('li', { role: 'treeitem', 'aria-selected': String(folder === node.path), 'data-folder': node.path,
        class: folder === node.path ? 'selected' : '', tabindex: '0', style: `padding-left:${depth * 0.8 + 0.3}rem`,
        'aria-expanded': node.path && node.children.size ? String(open) : null },
      node.path && node.children.size ? el('span', { class: 'fold', 'aria-hidden': 'true' }) : null,
      node.path && iconOf(ctx.state.get('prefs'), node.path) ? el('span', { class: 'folder-icon', 'aria-hidden': 'true' }, iconOf(ctx.state.get('prefs'), node.path)) : null,
      node.path ? node.name : 'All notes');
      const colour = node.path ? colourOf(ctx.state.get('prefs'), folderKey(node.path)) : null;
      if (colour) { li.classList.add('coloured'); li.style.setProperty('--item-colour', colour); li.dataset.colour = colour; }
      // With folder notes on, a folder that has one opens it as well.
      const own = node.path ? folderNoteOf(prefs, notes, node.path) : null;
      if (own) { li.classList.add('has-folder-note'); li.dataset.folderNote = own.id; li.title = `Opens its folder note “${own.title}”`; }
      const pick = () => { folder = node.path === '' ? null : node.path; paint(); if (own) ctx.openNote(own.id); };
      // A folder with sub-folders folds: a click on its marker, or Left and Right.
      const toggle = (on) => { if (on) collapsed.delete(node.path); else collapsed.add(node.path); paint(); };
      li.addEventListener('click', (e) => { if (e.target.classList?.contains('fold')) toggle(!open); else pick(); });
      li.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') pick();
        if (node.path && node.children.size && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) { e.preventDefault(); toggle(e.key === 'ArrowRight'); }
      });
      // A note dropped on a folder moves there.
      li.addEventListener('dragover', (e) => { if (e.dataTransfer?.types.includes('application/x-zuvo-note')) { e.preventDefault(); li.classList.add('drop'); } });
      li.addEventListener('dragleave', () => li.classList.remove('drop'));
      li.addEventListener('drop', (e) => {
        e.preventDefault();
        li.classList.remove('drop');
        const id = e.dataTransfer.getData('application/x-zuvo-note');
        if (id) moveTo(id, node.path);
      });
      const kids = open ? [...node.children.values()].sort((a, b) => a.name.localeCompare(b.name)).flatMap((c) => item(c, depth + 1)) : [];
      return [li, ...kids];
    };
    const trashed = notes.filter((n) => n.trashed).length;
    const trash = el('li', { role: 'treeitem', id: 'trash-folder', 'aria-selected': String(folder === TRASH), class: folder === TRASH ? 'selected' : '', tabindex: '0' }, `Trash (${trashed})`);
    const pickTrash = () => { folder = TRASH; paint(); };
    trash.addEventListener('click', pickTrash);
    trash.addEventListener('keydown', (e) => { if (e.key === 'Enter') pickTrash(); });
    const archive = [];
    if (archiveOn(prefs)) {
      const archived = notes.filter((n) => !n.trashed && inArchive(prefs, n)).length;
      const entry = (path, label, depth) => {
        const li = el('li', { role: 'treeitem', 'aria-selected': String(folder === path), class: folder === path ? 'selected' : '', tabindex: '0',
          style: `padding-left:${depth * 0.8 + 0.3}rem`, ...(path === ARCHIVE ? { id: 'archive-folder' } : { 'data-archived-folder': path }) }, label);
        const pickIt = () => { folder = path; paint(); };
        li.addEventListener('click', pickIt);
        li.addEventListener('keydown', (e) => { if (e.key === 'Enter') pickIt(); });
        return li;
      };
      const folders = [...new Set((prefs?.archived_folders ?? []).map(normalizeFolder).filter(Boolean))].sort();
      archive.push(entry(ARCHIVE, `Archive (${archived})`, 0), ...folders.map((f) => entry(f, f, 1)));
    }
    tree.replaceChildren(...item(rootNode, 0), ...archive, trash);
    if (treeHadFocus) (tree.querySelector('li.selected') ?? tree.firstChild)?.focus();
    if (folder === null) tree.firstChild?.classList.add('selected');
  };
  const paint = () => {
    const notes = ctx.state.get('notes') ?? [];
    const prefs = ctx.state.get('prefs');
    // The archive turned off while it was chosen: back to all notes.
    if (folder === ARCHIVE && !archiveOn(prefs)) folder = null;
    drawTree(notes);
    const archived = folder === ARCHIVE || (folder !== null && folder !== TRASH && inArchive(prefs, { folder }));
    const pool = folder === TRASH ? notes : notes.filter((n) => inArchive(prefs, n) === archived);
    const filtered = filterNotes(pool, filter.value, folder === ARCHIVE ? null : folder);
    const shown = sort.value === 'own' && folder !== TRASH && folder !== ARCHIVE
      ? inOwnOrder(filtered, ctx.state.get('prefs'), folder ?? '', (rest) => sortNotes(rest, 'title'))
      : sortNotes(filtered, sort.value);
    shownCount.textContent = `${shown.length} of ${notes.length} notes`;
    list.set(shown);
    showArchiveButton();
  };
  // The chosen folder into the archive, or out of it.
  const archiveButton = button('Archive folder', () => ctx.archiveFolder(), { id: 'archive-folder-toggle' });
  const archivedEntry = (prefs, path) => (prefs?.archived_folders ?? []).find((f) => sameFolder(f, path));
  const showArchiveButton = () => {
    const prefs = ctx.state.get('prefs');
    archiveButton.hidden = !archiveOn(prefs);
    archiveButton.textContent = folder && archivedEntry(prefs, folder) !== undefined ? 'Unarchive folder' : 'Archive folder';
  };
  ctx.archiveFolder = async () => {
    const prefs = ctx.state.get('prefs');
    if (!archiveOn(prefs)) { ctx.say('The archive is turned off in the settings.'); return; }
    if (!folder || folder === TRASH || folder === ARCHIVE) { ctx.say('Choose a folder in the tree first.'); return; }
    const entry = archivedEntry(prefs, folder);
    const path = folder;
    try {
      if (entry !== undefined) {
        await ctx.setPref('set_archived_folders', { mutation: { add: [], remove: [entry] } });
        ctx.say(`Folder ${path} is back from the archive`);
      } else {
        await ctx.setPref('set_archived_folders', { mutation: { add: [path], remove: [] } });
        ctx.say(`Folder ${path} is in the archive`);
      }
      paint();
    } catch (e) { ctx.fail(e); }
  };
  // Which notes hold an open task, read again as the index changes.
  let taskAsk = 0;
  const readTasks = async () => {
    const mine = ++taskAsk;
    if (!ctx.state.get('unlocked') || ctx.state.get('prefs')?.show_task_marker === false) { taskNotes = new Set(); list.paint(); return; }
    try {
      const rows = (await ctx.call('vault-indices', 'vault_indices_tasks', {})) ?? [];
      if (mine === taskAsk) { taskNotes = openTaskNotes(rows); list.paint(); }
    } catch { /* no index yet: no markers */ }
  };
  ctx.state.watch('indexVersion', readTasks);
  ctx.state.watch('prefs', readTasks);
  filter.addEventListener('input', paint);
  sort.addEventListener('change', paint);
  ctx.state.watch('notes', paint);
  ctx.state.watch('prefs', paint);
  ctx.state.watch('groupColours', () => list.paint());
  installColorGroups(ctx);
  ctx.state.watch('noteId', () => list.paint());
  ctx.currentFolder = () => folder;

  ctx.newNote = async (title) => {
    const name = title ?? await promptDialog('New note', 'Title', '');
    if (name === undefined) return null;
    return ctx.createNote(name, newNoteFolder(ctx.state.get('prefs'), folder === TRASH || folder === ARCHIVE ? null : folder), '');
  };
  // Move and Rename take turns: one asked for while another is under way
  // (its save, the links question) opens its prompt once that one is done,
  // holding the title and folder that one left. A prompt opened meanwhile
  // would hold the old ones, and answering it would put them back.
  let turn = Promise.resolve();
  const inTurn = (fn) => () => {
    turn = turn.then(fn).catch((e) => ctx.fail(e));
    return turn;
  };
  ctx.renameNote = inTurn(async () => {
    const note = (ctx.state.get('notes') ?? []).find((n) => n.id === ctx.state.get('noteId'));
    if (!note) return;
    const name = (await promptDialog('Rename note', 'Title', note.title))?.trim();
    if (!name || name === note.title) return;
    // The notes linking to the old title, before the rename changes the index.
    let sources = [];
    try {
      const links = note.title ? (await ctx.call('vault-indices', 'vault_indices_backlink_candidates', { titleKey: fold(note.title) })) ?? [] : [];
      sources = [...new Set(links.map((l) => l.source).filter((s) => s !== note.id))];
    } catch { /* no index: the links stay as they are */ }
    await ctx.setNoteFields({ title: name });
    if (sources.length && (await confirmDialog('Update links', `${count(sources.length, 'other note')} ${sources.length === 1 ? 'links' : 'link'} to “${note.title}”. Point ${sources.length === 1 ? 'that link' : 'those links'} at “${name}”?`, 'Update links'))) {
      await relinkNotes(sources, note.title, name);
    }
  });
  // Every changed note in one transaction: all get their new text or none.
  const relinkNotes = async (ids, from, to) => {
    try {
      const updates = [];
      for (const id of ids) {
        const text = await ctx.call('notes', 'note_read', { noteId: id });
        const next = relinkText(text, from, to);
        if (next !== text) updates.push({ noteId: id, plaintext: next });
      }
      if (!updates.length) return;
      await ctx.call('notes', 'note_write_batch_transactional', { notes: updates });
      for (const u of updates) await ctx.indexNote(u.noteId, u.plaintext);
      ctx.say(`Updated links in ${count(updates.length, 'note')}`);
    } catch (e) { ctx.fail(e); }
  };
  ctx.moveNote = inTurn(async () => {
    const note = (ctx.state.get('notes') ?? []).find((n) => n.id === ctx.state.get('noteId'));
    if (!note) return;
    const to = await promptDialog('Move note', 'Folder (empty for the top level; use / for sub-folders)', note.folder, folderNames());
    if (to !== undefined) await ctx.setNoteFields({ folder: normalizeFolder(to) });
  });
  // A note goes to the trash first; only from there is it deleted for good.
  ctx.deleteNote = async () => {
    const id = ctx.state.get('noteId');
    const note = (ctx.state.get('notes') ?? []).find((n) => n.id === id);
    if (!id) return;
    if (!note?.trashed) {
      await ctx.setNoteFields({ trashed: new Date().toISOString() });
      ctx.say(`“${note?.title || 'Untitled'}” is in the trash; Restore brings it back.`);
      return;
    }
    if (!(await confirmDialog('Delete for good', `Delete “${note?.title || 'Untitled'}” for good? Its snapshots go with it; this cannot be undone.`, 'Delete for good', { cancelFirst: true }))) return;
    try {
      await ctx.call('notes', 'note_delete', { noteId: id });
      // The next sync pushes the deletion instead of leaving the note on the server.
      await ctx.call('sync', 'sync_mark_tombstone', { noteIdHex: id.replaceAll('-', '') });
      ctx.say('Deleted for good');
    } catch (e) { ctx.fail(e); }
  };
  // The restored note is shown where it lives again, not in the emptier
  // trash.
  ctx.restoreNote = async () => {
    const id = ctx.state.get('noteId');
    await ctx.setNoteFields({ trashed: null });
    const note = (ctx.state.get('notes') ?? []).find((n) => n.id === id);
    if (folder === TRASH) { folder = note?.folder ? note.folder : null; paint(); }
    ctx.say('Restored from the trash');
  };
  // The open note one place up or down in its folder's own order.
  const moveInOrder = async (by) => {
    const id = ctx.state.get('noteId');
    if (!id || folder === TRASH || folder === ARCHIVE) return;
    if (sort.value !== 'own') { sort.value = 'own'; paint(); }
    const ids = movedNote(list.items(), id, by);
    if (!ids) return;
    const prefs = ctx.state.get('prefs') ?? {};
    try { await ctx.setPref('set_item_order', { order: withEntry(prefs.item_order, folder ?? '', ids) }); } catch (e) { ctx.fail(e); }
  };
  scroller.addEventListener('keydown', (e) => {
    if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    moveInOrder(e.key === 'ArrowUp' ? -1 : 1);
  }, true);
  // The open note in or out of the favourites (the home page's card lists them).
  const toggleFavourite = async () => {
    const id = ctx.state.get('noteId');
    if (!id) { ctx.say('Open a note first.'); return; }
    const next = favourite(id) ? favourites().filter((f) => f !== id) : [...favourites(), id];
    try { await ctx.setPref('set_favorites', { order: next }); } catch (e) { ctx.fail(e); }
  };
  const favButton = button('☆ Favourite', toggleFavourite, { id: 'note-favourite', 'aria-pressed': 'false' });
  const showFavourite = () => {
    const on = favourite(ctx.state.get('noteId'));
    favButton.textContent = on ? '★ Favourite' : '☆ Favourite';
    favButton.setAttribute('aria-pressed', String(on));
  };
  ctx.state.watch('noteId', showFavourite);
  ctx.state.watch('prefs', showFavourite);
  // A colour for the open note, or an icon and a colour for the chosen folder.
  const pickLook = async (what, withIcons) => modal(`Look of ${what}`, (close) => el('div', {},
    el('p', { class: 'small' }, 'Colour'),
    el('div', { class: 'swatches' }, ...ITEM_COLOURS.map(([c, name]) => button('', () => close({ colour: c }), { class: 'swatch', style: `background:${c}`, 'aria-label': name, title: name, 'data-colour': c })),
      button('None', () => close({ colour: null }), { 'data-colour': 'none' })),
    withIcons ? el('p', { class: 'small' }, 'Icon') : null,
    withIcons ? el('div', { class: 'swatches' }, ...FOLDER_ICONS.map(([i, name]) => button(i, () => close({ icon: i }), { 'aria-label': name, title: name, 'data-icon': i })),
      button('None', () => close({ icon: null }), { 'data-icon': 'none' })) : null,
    el('div', { class: 'row' }, button('Cancel', () => close(undefined), { 'data-role': 'cancel' }))));
  const noteLook = async () => {
    const note = (ctx.state.get('notes') ?? []).find((n) => n.id === ctx.state.get('noteId'));
    if (!note) { ctx.say('Open a note first.'); return; }
    const chosen = await pickLook(`“${note.title || 'Untitled'}”`, false);
    if (!chosen) return;
    try { await ctx.setPref('set_item_colors', { colors: withEntry(ctx.state.get('prefs')?.item_colors, noteKey(note.id), chosen.colour) }); } catch (e) { ctx.fail(e); }
  };
  const folderLook = async () => {
    if (!folder || folder === TRASH || folder === ARCHIVE) { ctx.say('Choose a folder in the tree first.'); return; }
    const chosen = await pickLook(`the folder ${folder}`, true);
    if (!chosen) return;
    const prefs = ctx.state.get('prefs') ?? {};
    try {
      if ('colour' in chosen) await ctx.setPref('set_item_colors', { colors: withEntry(prefs.item_colors, folderKey(folder), chosen.colour) });
      else await ctx.setPref('set_folder_icons', { icons: withEntry(prefs.folder_icons, folder, chosen.icon) });
    } catch (e) { ctx.fail(e); }
  };
  // The note bar offers Restore and Delete for good for a trashed note.
  const barFor = () => {
    const note = (ctx.state.get('notes') ?? []).find((n) => n.id === ctx.state.get('noteId'));
    const restore = document.getElementById('restore-note');
    const remove = document.getElementById('delete-note');
    if (restore) restore.hidden = !note?.trashed;
    if (remove) remove.textContent = note?.trashed ? 'Delete for good' : 'Move to trash';
  };
  ctx.state.watch('noteId', barFor);
  ctx.state.watch('notes', barFor);
  paint();
  return el('div', { class: 'files' },
    el('div', { class: 'row' }, button('New note', () => ctx.newNote(), { id: 'new-note', title: 'New note (Ctrl+N)', class: 'primary' }),
      button('Today', () => ctx.dailyNote(), { id: 'daily-note', title: 'Daily note (Ctrl+Shift+D)' }),
      button('This week', () => ctx.periodicNote('weekly'), { id: 'weekly-note', title: 'Weekly note' }),
      button('This month', () => ctx.periodicNote('monthly'), { id: 'monthly-note', title: 'Monthly note' }),
      button('New folder', () => ctx.newFolder(), { id: 'new-folder' }),
      button('Rename folder', () => ctx.renameFolder(), { id: 'rename-folder' }), archiveButton),
    tree, el('div', { class: 'row' }, field('Filter', filter), field('Sort', sort)),
    el('div', { class: 'row small' }, shownCount, button('Reload', () => ctx.reloadNotes(), { id: 'refresh-notes', title: 'Read the note list again' })),
    el('div', { class: 'row small' }, button('↑', () => moveInOrder(-1), { id: 'note-order-up', title: 'Move the open note up in this folder’s order (Alt+↑)', 'aria-label': 'Move the note up' }),
      button('↓', () => moveInOrder(1), { id: 'note-order-down', title: 'Move the open note down in this folder’s order (Alt+↓)', 'aria-label': 'Move the note down' }),
      button('Note colour…', noteLook, { id: 'note-look' }), button('Folder look…', folderLook, { id: 'folder-look' }), favButton), scroller);
}

registerView({ id: 'files', area: 'sidebar', label: 'Notes', order: 10, mount });
