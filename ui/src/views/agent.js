// The agent in the inspector: a task on a granted scope (this note, a
// folder, the vault or every template) with a preview of what the grant
// reaches, the run's progress, its proposal shown as diffs to approve one by
// one or together, a scope request to approve, then apply, undo, the last
// applied run, cancel, and the probe of whether the model can make edits.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { lineDiff } from '../core/diff.js';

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

  const showOutcome = async (o) => {
    runId = o.view.runId;
    status.textContent = `${endSentence(o.end)} ${o.proposal.summary}`.trim();
    items = [];
    const rows = [];
    for (const [index, edit] of o.proposal.edits.entries()) {
      let before = '';
      try { before = await ctx.call('notes', 'note_read', { noteId: edit.noteId }); } catch { before = ''; }
      const after = previewEdit(before, edit);
      const box = el('input', { type: 'checkbox', class: 'agent-approve', 'data-kind': 'edit', 'data-index': String(index) });
      items.push({ box, kind: 'edit', value: edit });
      rows.push(el('div', { class: 'agent-item' }, box,
        el('span', {}, edit.kind === 'move' ? `Move ${edit.noteId} to ${edit.replacement}` : `${edit.kind} in ${edit.noteId}`),
        after === null ? el('p', { class: 'muted' }, edit.kind === 'move' ? '' : 'This passage is not found once in the note.') : diffBlock(before, after)));
    }
    for (const [index, note] of o.proposal.newNotes.entries()) {
      const box = el('input', { type: 'checkbox', class: 'agent-approve', 'data-kind': 'note', 'data-index': String(index) });
      items.push({ box, kind: 'note', value: index });
      rows.push(el('div', { class: 'agent-item' }, box, el('span', {}, `New note “${note.title}”`), diffBlock('', note.body)));
    }
    for (const [index, setting] of o.proposal.settings.entries()) {
      const box = el('input', { type: 'checkbox', class: 'agent-approve', 'data-kind': 'setting', 'data-index': String(index) });
      items.push({ box, kind: 'setting', value: setting });
      rows.push(el('div', { class: 'agent-item' }, box,
        el('span', {}, setting.value === null ? `Clear ${setting.intentId}` : `Set ${setting.intentId} to ${setting.value}`)));
    }
    proposal.replaceChildren(...rows);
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

  const start = async () => {
    opened = ++channel;
    progressed = ++channel;
    status.textContent = 'Starting…';
    try {
      const o = await ctx.call('agent', 'agent_start', {
        task: task.value, grant: grant(), language: navigator.language ?? null, history: [], settings: [], attachments: [],
        onOpen: opened, onProgress: progressed });
      await showOutcome(o);
    } catch (e) { status.textContent = ctx.describe(e); }
  };
  const apply = async (all) => {
    const chosen = items.filter((i) => all || i.box.checked);
    if (!runId || !chosen.length) return;
    try {
      const out = await ctx.call('agent', 'agent_apply', {
        runId, approved: chosen.filter((i) => i.kind === 'edit').map((i) => i.value),
        approvedNewNotes: chosen.filter((i) => i.kind === 'note').map((i) => i.value),
        approvedSettings: chosen.filter((i) => i.kind === 'setting').map((i) => i.value),
        approval: approvalKind(chosen.length) });
      result.textContent = `${out.applied} applied, ${out.notesCreated.length} created, ${out.settingsChanged.length} settings written`
        + (out.refused.length + out.refusedNewNotes.length + out.refusedSettings.length
          ? `; ${out.refused.length + out.refusedNewNotes.length + out.refusedSettings.length} refused` : '');
      for (const id of out.notesWritten) ctx.noteChanged?.(id);
    } catch (e) { result.textContent = ctx.describe(e); }
  };
  const undo = async () => {
    if (!runId) return;
    try {
      const out = await ctx.call('agent', 'agent_undo', { runId });
      result.textContent = `${out.reverted} notes restored, ${out.settingsReverted} settings set back`
        + (out.failed.length ? `; not restored: ${out.failed.join(', ')}` : '');
    } catch (e) { result.textContent = ctx.describe(e); }
  };
  const lastRun = async () => {
    try {
      const last = await ctx.call('agent', 'agent_last_run', {});
      result.textContent = last ? `Last applied run ${last.runId}: ${last.restorePoints.length} notes, ${last.settings.length} settings, ${last.notesCreated} created`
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
  ctx.listen('zuvo://agent-notes-changed', () => { result.textContent += ' Notes changed.'; });

  return el('div', { id: 'agent-panel' }, task, field('Scope', scope), folder,
    button('Preview scope', showPreview, { id: 'agent-preview-grant' }), preview,
    button('Start', start, { id: 'agent-start' }), button('Cancel', cancel, { id: 'agent-cancel' }), status,
    proposal, request,
    button('Apply selected', () => apply(false), { id: 'agent-apply' }), button('Apply all', () => apply(true), { id: 'agent-apply-all' }),
    button('Undo', undo, { id: 'agent-undo' }), button('Last run', lastRun, { id: 'agent-last-run' }),
    button('Can the model edit?', probe, { id: 'agent-probe' }), result);
}

registerView({ id: 'agent', area: 'inspector', label: 'Agent', order: 92, mount: mountPanel });
