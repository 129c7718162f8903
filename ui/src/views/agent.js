// The agent in the inspector: a task on a granted scope (this note, a
// folder, the vault or every template) with a preview of what the grant
// reaches, the run's progress, its proposal shown as diffs to approve one by
// one or together, a scope request to approve, then apply, undo, the last
// applied run, cancel, and the probe of whether the model can make edits.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { lineDiff } from '../core/diff.js';
import { count } from '../core/messages.js';

// The grant the chosen scope stands for.
export function grantFor(kind, noteId, folder) {
  if (kind === 'note') return { kind: 'notes', value: noteId ? [noteId] : [] };
  if (kind === 'folder') return { kind: 'folder', value: folder ?? '' };
  if (kind === 'templates') return { kind: 'allTemplates' };
  return { kind: 'vault' };
}

// The grant that answers a run's scope request.
export function grantOfRequest(request) {
  if (request?.kind === 'folder') return { kind: 'folder', value: request.folder };
  if (request?.kind === 'template') return { kind: 'templates', value: [request.id] };
  return { kind: 'allTemplates' };
}

// One approved item is an individual approval, several a bulk one.
export function approvalKind(count) {
  return count > 1 ? 'bulk' : 'individual';
}

// The note text an edit would leave, for its preview; none when the anchor
// does not occur exactly once (the apply refuses it then).
export function previewEdit(text, edit) {
  const body = String(text ?? '');
  if (edit.kind === 'append') return body.endsWith('\n') || body === '' ? `${body}${edit.replacement}\n` : `${body}\n${edit.replacement}\n`;
  if (edit.kind === 'move') return null;
  if (!edit.anchor) return null;
  const at = body.indexOf(edit.anchor);
  if (at < 0 || body.indexOf(edit.anchor, at + 1) >= 0) return null;
  return body.slice(0, at) + edit.replacement + body.slice(at + edit.anchor.length);
}

export function endSentence(end) {
  switch (end?.kind) {
    case 'finished': return 'The agent finished.';
    case 'awaitingScope': return `The agent asks for more: ${end.reason}`;
    case 'cancelled': return 'The run was cancelled.';
    case 'exhaustedIterations': return 'The agent used all its steps without finishing.';
    case 'stalled': return 'The agent stopped making progress.';
    default: return '';
  }
}

function diffBlock(before, after) {
  return el('pre', { class: 'agent-diff small' }, ...lineDiff(before, after).filter((l) => l.kind !== 'same')
    .map((l) => el('div', { class: l.kind === 'add' ? 'diff-add' : 'diff-del' }, `${l.kind === 'add' ? '+' : '-'} ${l.text}`)));
}

function mountPanel(ctx) {
  const task = el('textarea', { id: 'agent-task', rows: 3, placeholder: 'What should the agent do?' });
  const scope = el('select', { id: 'agent-scope', 'aria-label': 'Scope' },
    el('option', { value: 'note' }, 'This note'), el('option', { value: 'folder' }, 'A folder'),
    el('option', { value: 'vault' }, 'The whole vault'), el('option', { value: 'templates' }, 'Every template'));
  const folder = el('input', { type: 'text', id: 'agent-folder', placeholder: 'Folder', spellcheck: 'false' });
  const preview = el('p', { id: 'agent-preview', class: 'muted', 'aria-live': 'polite' });
  const status = el('p', { id: 'agent-status', class: 'muted', 'aria-live': 'polite' });
  const proposal = el('div', { id: 'agent-proposal' });
  const request = el('div', { id: 'agent-request' });
  const result = el('p', { id: 'agent-result', class: 'muted', 'aria-live': 'polite' });
  let runId = null;
  let channel = 0;
  let opened = 0, progressed = 0, attempted = 0;
  let items = [];
  let lastWritten = [];

  ctx.listen('agent://channel', ({ payload }) => {
    const m = payload?.message;
    if (payload?.channel === opened) { runId = m.runId; status.textContent = `Working on ${m.scopeTotal} notes…`; }
    else if (payload?.channel === progressed) status.textContent = `Step ${m.iterations}, ${m.notesRead} notes read`;
    else if (payload?.channel === attempted) status.textContent = `Probe attempt ${m.attempt} of ${m.of}…`;
  });

  const grant = () => grantFor(scope.value, ctx.state.get('noteId'), folder.value);
  const showPreview = async () => {
    try {
      const p = await ctx.call('agent', 'agent_preview_grant', { runId, grant: grant() });
      preview.textContent = `${p.noteCount} notes` + (p.excludedCount ? `, ${p.excludedCount} kept out by excluded folders` : '')
        + (p.unknownCount ? `, ${p.unknownCount} unknown` : '') + (runId ? `; the run would hold ${p.newTotal}` : '');
    } catch (e) { preview.textContent = ctx.describe(e); }
  };

  // The run's proposal as the session holds it now: an apply drops the new
  // notes it created from the session's list (later ones move down), so the
  // rows are drawn again from what is left and each box carries the
  // position the session gives that note now.
  let shown = { edits: [], newNotes: [], settings: [] };
  const noteName = (id) => (ctx.state.get('notes') ?? []).find((n) => n.id === id)?.title || id;
  const drawProposal = async () => {
    items = [];
    const rows = [];
    for (const [index, entry] of shown.edits.entries()) {
      const edit = entry.value;
      let before = '';
      try { before = await ctx.call('notes', 'note_read', { noteId: edit.noteId }); } catch { before = ''; }
      const label = edit.kind === 'move' ? `Move “${noteName(edit.noteId)}” to ${edit.replacement}` : `${edit.kind} in “${noteName(edit.noteId)}”`;
      if (entry.done) { rows.push(el('div', { class: 'agent-item agent-done' }, el('span', {}, `${label}: applied`))); continue; }
      const after = previewEdit(before, edit);
      const box = el('input', { type: 'checkbox', class: 'agent-approve', 'data-kind': 'edit', 'data-index': String(index), 'aria-label': label });
      items.push({ box, kind: 'edit', value: edit, entry });
      rows.push(el('div', { class: 'agent-item' }, box, el('span', {}, label),
        after === null ? el('p', { class: 'muted' }, edit.kind === 'move' ? '' : 'This passage is not found once in the note.') : diffBlock(before, after)));
    }
    for (const [index, note] of shown.newNotes.entries()) {
      const label = `New note “${note.title}”`;
      const box = el('input', { type: 'checkbox', class: 'agent-approve', 'data-kind': 'note', 'data-index': String(index), 'aria-label': label });
      items.push({ box, kind: 'note', value: index });
      rows.push(el('div', { class: 'agent-item' }, box, el('span', {}, label), diffBlock('', note.body)));
    }
    for (const [index, entry] of shown.settings.entries()) {
      const setting = entry.value;
      const label = setting.value === null ? `Clear ${setting.intentId}` : `Set ${setting.intentId} to ${setting.value}`;
      if (entry.done) { rows.push(el('div', { class: 'agent-item agent-done' }, el('span', {}, `${label}: written`))); continue; }
      const box = el('input', { type: 'checkbox', class: 'agent-approve', 'data-kind': 'setting', 'data-index': String(index), 'aria-label': label });
      items.push({ box, kind: 'setting', value: setting, entry });
      rows.push(el('div', { class: 'agent-item' }, box, el('span', {}, label)));
    }
    proposal.replaceChildren(...rows);
  };

  const showOutcome = async (o) => {
    runId = o.view.runId;
    status.textContent = `${endSentence(o.end)} ${o.proposal.summary}`.trim();
    shown = {
      edits: o.proposal.edits.map((value) => ({ value, done: false })),
      newNotes: [...o.proposal.newNotes],
      settings: o.proposal.settings.map((value) => ({ value, done: false })),
    };
    await drawProposal();
    request.replaceChildren();
    if (o.end.kind === 'awaitingScope') {
      const approve = async () => {
        progressed = ++channel;
        try {
          showOutcome(await ctx.call('agent', 'agent_approve_scope', { runId, grant: grantOfRequest(o.end.request), onProgress: progressed }));
        } catch (e) { status.textContent = ctx.describe(e); }
      };
      request.replaceChildren(el('p', {}, o.end.reason), button('Grant it', approve, { id: 'agent-grant' }));
    }
  };

  // A note the agent wrote: the open note takes its text (unless typing
  // waits to be saved there), its title, index entry and links follow.
  const followWrite = async (id) => {
    let text;
    try { text = await ctx.call('notes', 'note_read', { noteId: id }); } catch { return ctx.noteChanged?.(id); }
    if (typeof text !== 'string') return;
    if (ctx.noteWritten) await ctx.noteWritten(id, text);
    else await ctx.noteChanged?.(id);
  };
  const start = async () => {
    opened = ++channel;
    progressed = ++channel;
    status.textContent = 'Starting…';
    result.textContent = '';
    proposal.replaceChildren();
    request.replaceChildren();
    try {
      const o = await ctx.call('agent', 'agent_start', {
        task: task.value, grant: grant(), language: navigator.language ?? null, history: [], settings: [], attachments: [],
        onOpen: opened, onProgress: progressed });
      await showOutcome(o);
    } catch (e) { status.textContent = ctx.describe(e); }
  };
  const apply = async (all) => {
    const chosen = items.filter((i) => all || i.box.checked);
    if (!runId) { result.textContent = 'Start a run first.'; return; }
    if (!chosen.length) { result.textContent = all ? 'Nothing is left to apply.' : 'Tick what to apply first, or use Apply all.'; return; }
    const notePositions = chosen.filter((i) => i.kind === 'note').map((i) => i.value);
    try {
      const out = await ctx.call('agent', 'agent_apply', {
        runId, approved: chosen.filter((i) => i.kind === 'edit').map((i) => i.value),
        approvedNewNotes: notePositions,
        approvedSettings: chosen.filter((i) => i.kind === 'setting').map((i) => i.value),
        approval: approvalKind(chosen.length) });
      const refused = out.refused.length + out.refusedNewNotes.length + out.refusedSettings.length;
      result.textContent = `${out.applied} applied, ${out.notesCreated.length} created, ${count(out.settingsChanged.length, 'setting')} written`
        + (refused ? `; ${refused} refused` : '');
      lastWritten = out.notesWritten;
      // What the session kept: the created new notes leave its list.
      const refusedNotes = new Set(out.refusedNewNotes.map((r) => r.index));
      const created = new Set(notePositions.filter((i) => !refusedNotes.has(i)));
      shown.newNotes = shown.newNotes.filter((_, i) => !created.has(i));
      const chosenEdits = chosen.filter((i) => i.kind === 'edit');
      const refusedEdits = new Set(out.refused.map((r) => r.index));
      chosenEdits.forEach((i, at) => { if (!refusedEdits.has(at)) i.entry.done = true; });
      const chosenSettings = chosen.filter((i) => i.kind === 'setting');
      const refusedSettings = new Set(out.refusedSettings.map((r) => r.index));
      chosenSettings.forEach((i, at) => { if (!refusedSettings.has(at)) i.entry.done = true; });
      for (const id of out.notesWritten) await followWrite(id);
      for (const id of out.notesCreated) await followWrite(id);
      await drawProposal();
    } catch (e) { result.textContent = ctx.describe(e); }
  };
  const undo = async () => {
    if (!runId) return;
    // The notes the undo puts back: those of the run's last apply.
    let restoring = lastWritten;
    try {
      const last = await ctx.call('agent', 'agent_last_run', {});
      if (last?.runId === runId) restoring = last.restorePoints.map(([id]) => id);
    } catch { /* the apply's own list stands */ }
    try {
      const out = await ctx.call('agent', 'agent_undo', { runId });
      result.textContent = `${count(out.reverted, 'note')} restored, ${count(out.settingsReverted, 'setting')} set back`
        + (out.failed.length ? `; not restored: ${out.failed.map(noteName).join(', ')}` : '');
      lastWritten = [];
      for (const id of restoring) await followWrite(id);
    } catch (e) { result.textContent = ctx.describe(e); }
  };
  const lastRun = async () => {
    try {
      const last = await ctx.call('agent', 'agent_last_run', {});
      result.textContent = last ? `Last applied run: ${count(last.restorePoints.length, 'note')} edited, ${count(last.settings.length, 'setting')}, ${last.notesCreated} created`
        : 'Nothing applied yet.';
      if (last) runId = last.runId;
    } catch (e) { result.textContent = ctx.describe(e); }
  };
  const cancel = async () => {
    if (!runId) return;
    const held = await ctx.attempt('agent', 'agent_cancel', { runId });
    if (held !== undefined) status.textContent = held ? 'Cancelling…' : 'That run is gone.';
  };
  const probe = async () => {
    attempted = ++channel;
    try {
      const out = await ctx.call('agent', 'agent_capability', { onAttempt: attempted });
      status.textContent = `${out.passed ? 'The model can make precise edits' : 'The model cannot make precise edits'}: `
        + `${out.passes} of ${out.attempts.length} attempts passed, ${out.threshold.required} needed`
        + (out.threshold.provisional ? ' (provisional bar)' : '');
    } catch (e) { status.textContent = ctx.describe(e); }
  };
  // The agent wrote notes (an apply or undo from here or from a chat): the
  // open note follows.
  ctx.listen('zuvo://agent-notes-changed', () => { const id = ctx.state.get('noteId'); if (id) followWrite(id); });

  return el('div', { id: 'agent-panel' }, task, field('Scope', scope), folder,
    button('Preview scope', showPreview, { id: 'agent-preview-grant' }), preview,
    button('Start', start, { id: 'agent-start' }), button('Cancel', cancel, { id: 'agent-cancel' }), status,
    proposal, request,
    button('Apply selected', () => apply(false), { id: 'agent-apply' }), button('Apply all', () => apply(true), { id: 'agent-apply-all' }),
    button('Undo', undo, { id: 'agent-undo' }), button('Last run', lastRun, { id: 'agent-last-run' }),
    button('Can the model edit?', probe, { id: 'agent-probe' }), result);
}

registerView({ id: 'agent', area: 'inspector', label: 'Agent', order: 92, mount: mountPanel });
