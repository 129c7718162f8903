// The open note: the CodeMirror editor and the rendered view, side by side
// or one at a time. A save sends the hash of the text the note was opened
// with; when the note changed elsewhere (BaseMismatch) both versions are
// shown and the person chooses, so neither is dropped silently.
// A synced vault's note opens for co-editing: saves go into its live
// session (rebased onto what others wrote meanwhile), their edits arrive as
// splices, carets travel as presence, and leaving the note closes it.
import { registerView } from '../core/registry.js';
import { button, el, modal } from '../core/dom.js';
import { workspaceLibs } from '../core/workspace-libs.js';
import { resolveEmbed, resolveLink } from '../core/links.js';
import { debounce, timed } from '../core/timing.js';
import { watchEditorPrefs } from '../core/editor-prefs.js';
import { editorToolbar } from '../core/editor-toolbar.js';
import { keepScrollInStep } from '../core/scroll-step.js';
import { diffChange, identityLabel, peerLines, renamePeer, spliceChanges, syncsLive, updatePeers } from '../core/live.js';
import { timesLine } from '../core/note-display.js';
import { todayDate } from '../core/dates.js';
import { composeNoteText, formatDate, newNoteText, normalizeFolder, renameText, setFrontmatterField, sha256Hex, splitFrontmatter, titleOfText, toggleTaskLine } from '../core/text.js';

const MODES = ['split', 'edit', 'read'];
const AUTOSAVE_PAUSE_MS = 2000;
// Shorter while co-editing, so others see the typing within a second.
const LIVE_SAVE_PAUSE_MS = 250;
const LIVE_POLL_MS = 300;

// The 0-based line where a note's body starts: after its front matter.
function bodyLine(text) {
  const { frontmatter } = splitFrontmatter(text);
  return frontmatter === null ? 0 : frontmatter.split('\n').length + 2;
}
const MODE_LABEL = { split: 'Side by side', edit: 'Editor', read: 'Rendered' };

// `read`: the editor's document a save last read its text from, with that
// text. Documents do not change: while the editor still shows that one, it
// holds that text, known without joining a long note's lines again.
export function readAs(doc, text, read) {
  return doc === read.doc && text === read.text;
}
// Whether the document holds `text`: the one last read, or a length that
// differs, answers without joining its lines.
export function holdsText(doc, text, read) {
  return readAs(doc, text, read) || (doc.length === text.length && doc.toString() === text);
}

function mount(ctx) {
  const title = el('h2', { id: 'note-title', class: 'note-title' }, 'No note open');
  const dirty = el('span', { id: 'dirty', class: 'muted', 'aria-live': 'polite' });
  const times = el('span', { id: 'note-times', class: 'muted small', hidden: true });
  const editorBox = el('div', { id: 'editor', class: 'editor-pane' });
  const noNote = el('p', { id: 'no-note', class: 'no-note muted' },
    'No note is open. Choose one from the list, or start one with New note (Ctrl+N) or Today (Ctrl+Shift+D).');
  const preview = el('article', { id: 'preview', class: 'preview', 'aria-label': 'Rendered note', tabindex: '0' });
  const panes = el('div', { class: 'panes split', id: 'panes' }, editorBox, preview);
  const peersBox = el('ul', { id: 'live-peers', class: 'live-peers muted', 'aria-label': 'Others editing this note' });
  const modeButton = button(MODE_LABEL.split, () => ctx.toggleView(), { id: 'view-mode', title: 'Editor / rendered / both (Ctrl+E)' });
  let mode = 'split';
  let current = null;  // { id, base, saved } of the open note
  // Counts the opens and creations begun: one whose note arrives after a
  // later one began shows nothing (a slow read of the note left open at
  // start would land over a note just made).
  let opening = 0;
  let tagList = [];

  const attachmentInfo = (id) => {
    const a = (ctx.state.get('attachments') ?? []).find((x) => x.id === id);
    return a ? { type: a.content_type ?? a.contentType ?? '', name: a.filename ?? a.name ?? id } : null;
  };
  // Embedded notes are read once while the note stays open, and again
  // after they changed.
  let embedTexts = new Map();
  const loadNote = (id) => {
    if (!embedTexts.has(id)) embedTexts.set(id, ctx.call('notes', 'note_read', { noteId: id }).catch((e) => { embedTexts.delete(id); throw e; }));
    return embedTexts.get(id);
  };
  // Set when what links, embeds and attachments resolve to may have changed:
  // the next render draws every block, not only those the typing changed.
  let stale = true;
  const renderNow = () => {
    if (mode !== 'edit') {
      const reuse = !stale;
      stale = false;
      timed('preview', () => workspaceLibs().renderInto(preview, editor.text, {
        resolveAttachment: attachmentInfo,
        resolveEmbed: (target) => resolveEmbed(target, ctx.state.get('notes') ?? [], ctx.state.get('attachments') ?? []),
        loadNote,
        resolveLink: (target) => resolveLink(target, ctx.state.get('notes') ?? []) !== null,
        chain: current ? [current.id] : [],
        reuse,
      }));
    }
  };
  // A long note renders after a longer pause, so typing stays quick.
  const renderQuick = debounce(renderNow, 150);
  const renderSlow = debounce(renderNow, 1200);
  const renderSoon = () => {
    if (editor.view.state.doc.length > 200000) { renderQuick.cancel(); renderSlow(); } else { renderSlow.cancel(); renderQuick(); }
  };
  renderSoon.cancel = () => { renderQuick.cancel(); renderSlow.cancel(); };
  const renderAllSoon = () => { stale = true; renderSoon(); };
  // Typing is saved after a short pause, as well as on Save, before
  // another note opens, before a lock and before the window closes.
  const autoSave = debounce(() => { if (current && !sameText(current.saved)) ctx.save(); }, AUTOSAVE_PAUSE_MS);
  const liveSave = debounce(() => { if (current && !sameText(current.saved)) ctx.save(); }, LIVE_SAVE_PAUSE_MS);
  // Set while the editor takes text from the live session: not an edit.
  let applyingRemote = false;
  // Whether the editor differs from the last save, checked at every key.
  const unsaved = () => !sameText(current.saved);
  let lastRead = { doc: null, text: null };
  // Whether the editor holds `text`.
  const sameText = (text) => holdsText(editor.view.state.doc, text, lastRead);
  const editor = workspaceLibs().createEditor(editorBox, {
    onChange: () => timed('edit', () => {
      if (current && !applyingRemote && unsaved()) {
        if (dirty.textContent !== 'Edited') dirty.textContent = 'Edited';
        if (current.live) liveSave(); else autoSave();
      }
      renderSoon();
    }),
    onSave: () => ctx.save(),
    notes: () => ctx.state.get('notes') ?? [],
    tags: () => tagList,
    // The headings or block anchors of the note a link names, from the index.
    anchors: async (title, block) => {
      const note = resolveLink(title, ctx.state.get('notes') ?? []);
      if (!note) return [];
      try {
        if (block) {
          const rows = (await ctx.call('vault-indices', 'vault_indices_block_anchors', {})) ?? [];
          return rows.filter((r) => r.noteId === note.id).map((r) => ({ label: r.blockId, detail: r.preview.slice(0, 40) }));
        }
        const rows = (await ctx.call('vault-indices', 'vault_indices_headings', {})) ?? [];
        return rows.filter((r) => r.noteId === note.id).map((r) => ({ label: r.text, detail: `h${r.level}` }));
      } catch { return []; }
    },
  });
  ctx.state.watch('tags', (t) => { tagList = t ?? []; });
  ctx.editor = editor;

  // ---- co-editing
  let peers = new Map();
  let pollTimer = null;
  let polling = false;
  const showCarets = workspaceLibs().peerCarets(editor.view);
  const drawPeers = () => {
    showCarets(peers);
    peersBox.replaceChildren(...peerLines(peers, editor.text).map((p) => el('li', { class: 'live-peer', 'data-actor': p.actor }, p.text)));
  };
  // The editor's text becomes `text` by one change, the caret kept around it.
  const takeText = (text) => {
    const change = diffChange(editor.text, text);
    if (!change) return;
    applyingRemote = true;
    try { editor.view.dispatch({ changes: change }); } finally { applyingRemote = false; }
  };
  const closeLive = async () => {
    const was = current;
    if (!was?.live) return;
    was.live = false;
    clearInterval(pollTimer);
    pollTimer = null;
    peers = new Map();
    drawPeers();
    try { await ctx.call('live', 'live_session_close', { noteId: was.id }); } catch (e) { ctx.fail(e); }
  };
  const openLive = async (id) => {
    const status = await ctx.call('sync', 'sync_status', {}).catch(() => null);
    if (!syncsLive(status)) return null;
    try {
      await ctx.call('live', 'live_session_open', { noteId: id });
      return await ctx.call('live', 'live_session_read', { noteId: id });
    } catch { return null; }
  };
  // Others' edits: applied at once when nothing typed here waits; else the
  // save merges them and the editor takes the merged text.
  const pollLive = async () => {
    if (!current?.live || polling) return;
    polling = true;
    const id = current.id;
    try {
      const splices = await ctx.call('live', 'live_session_take_remote_splices', { noteId: id });
      if (!splices?.length || current?.id !== id) return;
      if (editor.text === current.saved) {
        applyingRemote = true;
        try { editor.view.dispatch({ changes: spliceChanges(splices) }); } finally { applyingRemote = false; }
        current.saved = editor.text;
        ctx.state.set('noteText', current.saved);
        renderSoon();
        drawPeers();
      } else {
        await ctx.save();
      }
    } catch (e) { ctx.fail(e); } finally { polling = false; }
  };
  let presenceTimer = null;
  const sendPresence = () => {
    clearTimeout(presenceTimer);
    presenceTimer = setTimeout(() => {
      if (!current?.live) return;
      const sel = editor.view.state.selection.main;
      ctx.call('live', 'live_session_set_presence', {
        noteId: current.id, cursor: sel.head, selection: [sel.anchor, sel.head], label: null,
      }).catch(() => {});
    }, 120);
  };
  editorBox.addEventListener('keyup', sendPresence);
  editorBox.addEventListener('mouseup', sendPresence);
  // A note co-edited in its own window is edited there only: two editors of
  // one session would split its splices and miss each other's saves. This
  // window saves what is typed, leaves the session open for that window and
  // shows the note read-only until that window closes.
  const handOver = async (id) => {
    if (ctx.state.get('detached') || current?.id !== id || !current.live) return;
    await ctx.save();
    if (current?.id !== id || !current.live) return;
    current.live = false;
    current.away = true;
    clearInterval(pollTimer);
    pollTimer = null;
    peers = new Map();
    drawPeers();
    editor.setEditable(false);
    dirty.textContent = 'Open in its own window';
  };
  ctx.listen('detached://opened', ({ payload }) => handOver(payload));
  // That window saved and closed the session as it went: the note is
  // edited here again.
  ctx.listen('detached://closed', async ({ payload }) => {
    if (!current?.away || current.id !== payload) return;
    try { await show(payload, await ctx.call('notes', 'note_read', { noteId: payload })); } catch (e) { ctx.fail(e); }
  });
  // Names of the actors whose frames carry no label, asked once each.
  const peerNames = new Map();
  const resolveName = async (actor) => {
    if (peerNames.has(actor)) return;
    peerNames.set(actor, '');
    try {
      const name = identityLabel(await ctx.call('sync', 'resolve_identity', { actorHex: actor }));
      peerNames.set(actor, name);
      if (!name) return;
      peers = renamePeer(peers, actor, name);
      drawPeers();
    } catch { /* the peer stays "Someone" */ }
  };
  ctx.listen('sync://awareness', ({ payload }) => {
    if (!current?.live) return;
    peers = updatePeers(peers, payload, current.id, peerNames);
    drawPeers();
    if (payload?.noteId === current.id && payload.frameType !== 'leave' && payload.label == null && payload.actorId)
      resolveName(payload.actorId);
  });

  const show = async (id, text) => {
    const liveText = await openLive(id);
    if (liveText !== null) text = liveText;
    current = { id, base: await sha256Hex(text), saved: text, live: liveText !== null };
    clearInterval(pollTimer);
    pollTimer = current.live ? setInterval(pollLive, LIVE_POLL_MS) : null;
    embedTexts = new Map();
    editor.set(text);
    editor.setEditable(true);
    noNote.hidden = true;
    renderSoon.cancel();
    stale = true;
    renderNow();
    dirty.textContent = '';
    const note = (ctx.state.get('notes') ?? []).find((n) => n.id === id);
    title.textContent = note?.title || titleOfText(text) || 'Untitled';
    ctx.state.set('noteText', text);
    ctx.state.set('noteId', id);
    if (current.live && ctx.state.get('detachedNotes')?.has(id)) await handOver(id);
  };
  const reveal = (line) => {
    editor.goToLine(line);
    preview.querySelector(`[data-line="${line}"]`)?.scrollIntoView({ block: 'center' });
  };
  // `atEnd`: the cursor goes after the body's last character (a daily note
  // is opened to be written in).
  ctx.openNote = async (id, { line, atEnd = false } = {}) => {
    // The open note is not read again: that would drop unsaved edits.
    if (current?.id === id && current.away) return revealOwnWindow(id);
    if (current?.id === id) {
      if (typeof line === 'number') reveal(line);
      else if (atEnd) editor.cursorToEnd();
      return;
    }
    const mine = ++opening;
    if (current && !sameText(current.saved)) await ctx.save();
    else await saving;
    await closeLive();
    try {
      const text = await ctx.call('notes', 'note_read', { noteId: id });
      if (mine !== opening) return;
      await show(id, text);
      if (current?.away) return revealOwnWindow(id);
      if (typeof line === 'number') reveal(line);
      else if (atEnd) { editor.cursorToEnd(); editor.focus(); }
      else if (splitFrontmatter(text).body.trim()) editor.goToLine(bodyLine(text));
      else editor.cursorToEnd();
      ctx.say('Opened');
    } catch (e) { ctx.fail(e); }
  };
  // A note written by another command (a field set through a view): the
  // editor takes the new text unless it holds unsaved edits, which the next
  // save then offers beside the new text.
  ctx.noteWritten = async (id, text) => {
    if (current?.id === id && !current.away && editor.text === current.saved && text !== current.saved) await show(id, text);
    await ctx.noteChanged(id);
    await ctx.indexNote(id, text);
  };
  // A note of a whole text, front matter and all, as given (an import).
  ctx.createNoteText = async (text) => {
    // What the open note holds is saved first, as when another note opens.
    const mine = ++opening;
    if (current && !sameText(current.saved)) await ctx.save();
    else await saving;
    await closeLive();
    try {
      const id = await ctx.call('notes', 'note_create', { plaintext: text });
      // Opened before it is indexed, so what is typed next goes into it,
      // after the front matter and title; not over a note opened since.
      if (mine === opening) {
        await show(id, text);
        editor.cursorToEnd();
        editor.focus();
      }
      await ctx.noteChanged(id);
      await ctx.indexNote(id, text);
      ctx.say('Note created');
      return id;
    } catch (e) { ctx.fail(e); return null; }
  };
  ctx.createNote = (name, folder, body) => ctx.createNoteText(newNoteText(name, folder, body));
  // Set only when it differs: the same text set again lays the bar out anew
  // at every save.
  const showTitle = (id, text) => {
    const next = (ctx.state.get('notes') ?? []).find((n) => n.id === id)?.title || titleOfText(text) || 'Untitled';
    if (title.textContent !== next) title.textContent = next;
  };
  // The note written is the one open when the save began; another note
  // opened meanwhile keeps its own base, text and title.
  // `doc`: the editor's document `text` was read from, if it was.
  const write = async (text, base, doc = null) => {
    const id = current.id;
    if (current.live) return writeLive(id, text);
    const args = { noteId: id, plaintext: text };
    if (base) args.expectedBaseHashHex = base;
    await ctx.call('notes', 'note_update', args);
    const hash = await sha256Hex(text);
    const still = () => current?.id === id;
    if (still()) {
      current = { id, base: hash, saved: text };
      if (doc) lastRead = { doc, text };
      if (sameText(text)) dirty.textContent = '';
      ctx.state.set('noteText', text);
    }
    await ctx.noteChanged(id);
    await ctx.indexNote(id, text);
    if (still()) showTitle(id, text);
  };
  // Into the live session, rebased from the text this editor last had from
  // it; what others wrote meanwhile comes back in the session's text.
  const writeLive = async (id, text) => {
    const base = current.saved;
    await ctx.call('live', 'live_session_patch_frontmatter', { noteId: id, markdown: text, base });
    await ctx.call('live', 'live_session_take_remote_splices', { noteId: id });
    const merged = await ctx.call('live', 'live_session_read', { noteId: id });
    if (current?.id !== id) return;
    if (editor.text === text) {
      takeText(merged);
      current.saved = merged;
      dirty.textContent = '';
      drawPeers();
    } else {
      current.saved = text;
    }
    current.base = await sha256Hex(current.saved);
    ctx.state.set('noteText', current.saved);
    await ctx.noteChanged(id);
    await ctx.indexNote(id, merged);
    showTitle(id, merged);
  };
  const saveNow = async () => {
    if (!current || current.away) return;
    // Ctrl+S is taken by the editor and by the window: the second save
    // finds the document the first one wrote.
    const { doc } = editor.view.state;
    if (readAs(doc, current.saved, lastRead)) return;
    const text = doc.toString();
    if (text === current.saved) return;
    try {
      await write(text, current.base, doc);
      ctx.say('Saved');
    } catch (e) {
      if (e?.kind === 'BaseMismatch') return resolveConflict(text);
      ctx.fail(e);
    }
  };
  // One save at a time: a save asked for while one runs follows it, with the
  // base that one left (two at once would refuse each other's base).
  let saving = Promise.resolve();
  ctx.save = () => {
    autoSave.cancel();
    liveSave.cancel();
    const save = () => timed('save', saveNow);
    saving = saving.then(save, save);
    return saving;
  };
  // Asked by the host before the window closes: what is typed is saved first.
  window.__ZUVO_BEFORE_CLOSE__ = () => ctx.save().then(closeLive);
  // Both versions side by side; the person keeps theirs, takes the other,
  // or keeps both (theirs goes into a new note).
  const resolveConflict = async (mine) => {
    let theirs;
    try { theirs = await ctx.call('notes', 'note_read', { noteId: current.id }); } catch (e) { return ctx.fail(e); }
    // Nothing to choose between: the note already holds this text.
    if (theirs === mine) {
      current = { ...current, base: await sha256Hex(theirs), saved: theirs };
      dirty.textContent = '';
      return;
    }
    const choice = await modal('This note changed elsewhere', (close) => el('div', { class: 'conflict' },
      el('p', {}, 'The note was saved from elsewhere since you opened it. Choose what to keep; nothing is dropped until you do.'),
      el('div', { class: 'conflict-sides' },
        el('figure', {}, el('figcaption', {}, 'Your version'), el('pre', { id: 'conflict-mine' }, mine)),
        el('figure', {}, el('figcaption', {}, 'The saved version'), el('pre', { id: 'conflict-theirs' }, theirs))),
      el('div', { class: 'row' },
        button('Keep mine', () => close('mine'), { id: 'keep-mine', class: 'primary' }),
        button('Take the saved one', () => close('theirs'), { id: 'keep-theirs' }),
        button('Keep both', () => close('both'), { id: 'keep-both' }),
        button('Decide later', () => close(undefined)))));
    try {
      if (choice === 'mine') {
        await write(mine, await sha256Hex(theirs));
        ctx.say('Saved your version');
      } else if (choice === 'theirs') {
        await show(current.id, theirs);
        ctx.say('Took the saved version');
      } else if (choice === 'both') {
        const id = await ctx.call('notes', 'note_create', { plaintext: mine });
        await ctx.noteChanged(id);
        await ctx.indexNote(id, mine);
        await show(current.id, theirs);
        ctx.say('Your version is kept as a new note');
      } else {
        ctx.say('BaseMismatch: the note changed elsewhere; your edit is still in the editor', 'error');
      }
    } catch (e) { ctx.fail(e); }
  };
  ctx.setNoteFields = async ({ title: newTitle, folder, trashed }) => {
    if (!current || current.away) return;
    let text = editor.text;
    if (newTitle !== undefined) text = renameText(text, newTitle);
    if (folder !== undefined) text = setFrontmatterField(text, 'folder', folder);
    if (trashed !== undefined) text = setFrontmatterField(text, 'trashed', trashed);
    editor.set(text);
    await ctx.save();
  };
  const setMode = (next) => {
    mode = next;
    panes.className = `panes ${mode}`;
    modeButton.textContent = MODE_LABEL[mode];
    stale = true;
    renderNow();
  };
  ctx.toggleView = () => setMode(MODES[(MODES.indexOf(mode) + 1) % MODES.length]);
  watchEditorPrefs(ctx, { editor, box: editorBox, panes, setMode });
  keepScrollInStep(editor.view.scrollDOM, preview, panes);
  // The daily note of a date, and the weekly and monthly notes:
  // found by its title in its folder, or made there from its template.
  ctx.dailySettings = async () => {
    const prefs = await ctx.call('prefs', 'prefs_read', {}).catch(() => null);
    return { folder: prefs?.daily_folder ?? '', format: prefs?.daily_date_format || 'YYYY-MM-DD', template: prefs?.daily_template ?? null };
  };
  const PERIOD_FORMATS = { weekly: 'GGGG-[W]WW', monthly: 'YYYY-MM' };
  const datedNote = async ({ folder, format, template }, date) => {
    const name = formatDate(date, format);
    const found = (ctx.state.get('notes') ?? []).find((n) => n.title === name && (!folder || n.folder === normalizeFolder(folder)));
    if (found) return ctx.openNote(found.id, { atEnd: true });
    if (!template) return ctx.createNote(name, folder, '');
    let source;
    try { source = await ctx.call('notes', 'note_read', { noteId: template.trim() }); } catch { source = null; }
    if (typeof source !== 'string') {
      ctx.say('The template note could not be read; the new note starts empty.');
      return ctx.createNote(name, folder, '');
    }
    return ctx.createNoteText(composeNoteText(name, folder, source));
  };
  // Today is the day the calendar marks: in the zone the dates are shown in.
  ctx.dailyNote = async (date = todayDate()) => datedNote(await ctx.dailySettings(), date);
  ctx.periodicNote = async (period, date = todayDate()) => {
    const prefs = await ctx.call('prefs', 'prefs_read', {}).catch(() => null);
    const entry = (setting) => prefs?.periodic_notes?.[`${period}.${setting}`] ?? null;
    return datedNote({ folder: entry('folder') ?? '', format: entry('format') || PERIOD_FORMATS[period] || 'YYYY-MM-DD', template: entry('template') }, date);
  };
  // The open note's times, while the preference shows them.
  const showTimes = () => {
    const note = current ? (ctx.state.get('notes') ?? []).find((n) => n.id === current.id) ?? { id: current.id } : null;
    const line = note && ctx.state.get('prefs')?.show_note_timestamps !== false ? timesLine(note) : '';
    times.textContent = line;
    times.hidden = !line;
  };
  ctx.state.watch('prefs', showTimes);
  ctx.state.watch('notes', showTimes);
  ctx.state.watch('noteId', showTimes);
  ctx.focusEditor = () => editor.focus();

  // The rendered view: wikilinks open their note, web links go to the
  // system browser on a click, task boxes toggle through a save.
  preview.addEventListener('click', async (ev) => {
    const link = ev.target.closest('a.wikilink');
    if (link) {
      ev.preventDefault();
      const note = resolveLink(link.dataset.target, ctx.state.get('notes') ?? []);
      if (note) return ctx.openNote(note.id);
      if (await ctx.newNote(link.dataset.target)) return;
      return;
    }
    const ext = ev.target.closest('[data-external]');
    if (ext) {
      ev.preventDefault();
      try { await ctx.call('opener', 'open_url', { url: ext.dataset.external }); } catch (e) { ctx.fail(e); }
      return;
    }
    const chip = ev.target.closest('.attachment-chip');
    if (chip) { ev.preventDefault(); ctx.openAttachment?.(chip.dataset.attachment); return; }
    // Any other link of the note (an in-page anchor) does not move the page.
    if (ev.target.closest('a')) { ev.preventDefault(); return; }
    const box = ev.target.closest('input.task-box');
    if (box && !box.closest('.note-embed') && !current?.away) {
      const next = toggleTaskLine(editor.text, Number(box.dataset.line));
      if (next !== editor.text) { editor.set(next); await ctx.save(); }
    }
  });
  preview.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target.matches('a.wikilink, [data-external]')) ev.target.click();
  });
  ctx.state.on('note-deleted', (id) => {
    if (current?.id !== id) return;
    clearInterval(pollTimer);
    pollTimer = null;
    current = null;
    autoSave.cancel();
    editor.set('');
    editor.setEditable(false);
    noNote.hidden = false;
    stale = true;
    preview.replaceChildren();
    title.textContent = 'No note open';
    dirty.textContent = '';
    ctx.state.set('noteId', null);
    ctx.state.set('noteText', '');
  });
  ctx.state.watch('attachments', () => renderAllSoon());
  // A note made or renamed can resolve a link shown here; a save that left
  // every title and folder as it was (the open note's own, most often)
  // changes none, so the view is not drawn whole again after each pause.
  // The names as the editor mounted: the first save's refresh then finds
  // them unchanged rather than draws a long note whole again.
  const namesOf = (notes) => new Map((notes ?? []).map((n) => [n.id, `${n.title}\u0000${n.folder ?? ''}`]));
  let names = namesOf(ctx.state.get('notes'));
  ctx.state.watch('notes', (notes) => {
    const next = namesOf(notes);
    const same = next.size === names.size && [...next].every(([id, name]) => names.get(id) === name);
    names = next;
    if (current && !same) renderAllSoon();
  });
  // A note shown embedded here was saved or deleted: show it as it is now.
  const embedGone = (id) => {
    if (!embedTexts.delete(id) || current?.id === id) return;
    renderAllSoon();
  };
  ctx.state.on('note-changed', embedGone);
  ctx.state.on('note-deleted', embedGone);
  // Files dropped on the editor become attachments embedded where they fell.
  editorBox.addEventListener('drop', async (ev) => {
    if (!ev.dataTransfer?.files?.length || !current || !ctx.importFiles) return;
    ev.preventDefault();
    ev.stopPropagation();
    const pos = editor.view.posAtCoords({ x: ev.clientX, y: ev.clientY });
    if (pos !== null) editor.view.dispatch({ selection: { anchor: pos } });
    for (const r of await ctx.importFiles([...ev.dataTransfer.files])) if (r?.id) await ctx.insertAttachment({ id: r.id });
  }, true);
  editorBox.addEventListener('dragover', (ev) => { if (ev.dataTransfer?.types?.includes('Files')) ev.preventDefault(); }, true);
  const detach = async () => {
    if (!current) return;
    const id = current.id;
    await handOver(id);
    try { await ctx.call('detached-window', 'detached_window_open', { noteId: id }); } catch (e) { ctx.fail(e); }
  };
  // The note's own window comes to the front.
  const revealOwnWindow = async (id) => {
    try { await ctx.call('detached-window', 'detached_window_open', { noteId: id }); } catch (e) { ctx.fail(e); }
  };
  const detached = ctx.state.get('detached');
  if (detached) queueMicrotask(() => ctx.openNote(detached));

  return el('div', { class: 'note-editor' },
    el('div', { class: 'note-bar' }, title, times, dirty, peersBox, el('span', { class: 'spacer' }),
      button('Save', () => ctx.save(), { id: 'save', class: 'primary', title: 'Save (Ctrl+S)' }), modeButton,
      detached ? null : button('Rename', () => ctx.renameNote(), { id: 'rename-note' }),
      detached ? null : button('Move', () => ctx.moveNote(), { id: 'move-note' }),
      detached ? null : button('Open in window', detach, { id: 'detach-note' }),
      detached ? null : button('Restore', () => ctx.restoreNote(), { id: 'restore-note', hidden: true }),
      detached ? null : button('Move to trash', () => ctx.deleteNote(), { id: 'delete-note', class: 'danger' })),
    editorToolbar(ctx, editor), noNote, panes);
}

registerView({ id: 'editor', area: 'editor', label: 'Editor', order: 10, mount });
