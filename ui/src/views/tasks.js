// Tasks of the vault (or of the open note): open ones first; a box toggles
// the task in its note, a row opens the note at the task.
import { registerView } from '../core/registry.js';
import { el } from '../core/dom.js';
import { dayNode } from '../core/dates.js';
import { toggleTaskLine, sha256Hex } from '../core/text.js';

function mount(ctx) {
  const scope = el('select', { id: 'task-scope', 'aria-label': 'Which tasks' },
    el('option', { value: 'note' }, 'This note'), el('option', { value: 'all' }, 'All notes'));
  const showDone = el('input', { type: 'checkbox', id: 'task-done' });
  const list = el('ul', { id: 'task-list', class: 'list', 'aria-label': 'Tasks' });
  const toggle = async (row) => {
    try {
      if (row.noteId === ctx.state.get('noteId') && ctx.editor) {
        const next = toggleTaskLine(ctx.editor.text, row.lineIndex);
        if (next !== ctx.editor.text) { ctx.editor.set(next); await ctx.save(); }
        return;
      }
      const text = await ctx.call('notes', 'note_read', { noteId: row.noteId });
      const next = toggleTaskLine(text, row.lineIndex);
      if (next === text) return;
      await ctx.call('notes', 'note_update', { noteId: row.noteId, plaintext: next, expectedBaseHashHex: await sha256Hex(text) });
      await ctx.indexNote(row.noteId, next);
    } catch (e) { ctx.fail(e); }
  };
  const refresh = async () => {
    if (!ctx.state.get('unlocked')) return;
    try {
      let rows = (await ctx.call('vault-indices', 'vault_indices_tasks', {})) ?? [];
      if (scope.value === 'note') rows = rows.filter((r) => r.noteId === ctx.state.get('noteId'));
      if (!showDone.checked) rows = rows.filter((r) => !r.completed);
      rows.sort((a, b) => (a.due ?? '9999').localeCompare(b.due ?? '9999') || (a.noteTitle ?? '').localeCompare(b.noteTitle ?? '') || a.lineIndex - b.lineIndex);
      list.replaceChildren(...(rows.length ? rows.map((r) => {
        const box = el('input', { type: 'checkbox', 'aria-label': r.completed ? 'Done' : 'Not done', 'data-line': String(r.lineIndex) });
        box.checked = r.completed;
        box.addEventListener('change', () => toggle(r));
        const text = r.rawLine.replace(/^\s*(?:[-*+]|\d+[.)])\s+\[[ xX]\]\s?/, '');
        const label = el('span', { class: 'task-text', tabindex: '0' }, text, r.due ? dayNode(r.due, { class: 'badge' }) : null,
          scope.value === 'all' ? el('span', { class: 'muted small' }, ` ${r.noteTitle ?? ''}`) : null);
        const open = () => ctx.openNote(r.noteId, { line: r.lineIndex });
        label.addEventListener('click', open);
        label.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
        return el('li', { class: 'task-row' }, box, ' ', label);
      }) : [el('li', { class: 'muted' }, 'No tasks')]));
    } catch (e) { ctx.fail(e); }
  };
  scope.addEventListener('change', refresh);
  showDone.addEventListener('change', refresh);
  ctx.state.watch('indexVersion', refresh);
  ctx.state.watch('noteId', refresh);
  refresh();
  return el('div', {}, el('div', { class: 'row small' }, scope, el('label', { class: 'check' }, showDone, ' Show done')), list);
}

registerView({ id: 'tasks', area: 'inspector', label: 'Tasks', order: 30, mount });
