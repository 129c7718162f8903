// Tag suggestions for the open note: a local tag model reads the note's
// text and answers a comma-separated list; each suggested tag not on the
// note yet can be added to it as "#tag" at its end.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { fold } from '../core/indexer.js';
import { parseTags } from '../core/links.js';

const ERRORS = {
  NotReady: 'Tag suggestions need AI and automatic tagging switched on in the vault settings, and a tag model.',
  Deferred: 'The model is busy with another request; try again when it is done.',
  RemoteBarred: 'Tag suggestions run only on a model on this device.',
  InferenceFailed: 'The tag model could not answer.',
};

export function tagErrorText(e) {
  return ERRORS[typeof e === 'string' ? e : e?.kind ?? e?.code] ?? null;
}

// The tags of a reply, in its order: split at commas and line breaks, list
// marks dropped, inner spaces as hyphens, what a tag cannot hold left out,
// lower case; parts without a letter, repeats and tags the note already
// has are skipped.
export function suggestedTags(reply, noteText) {
  const have = new Set(parseTags(noteText ?? '').map(fold));
  const out = [];
  for (const part of String(reply ?? '').split(/[,\n]/)) {
    const tag = part.trim().replace(/^(?:[-*\u2022]|\d+[.)])\s+/, '').replace(/\s+/g, '-')
      .replace(/[^\p{L}\p{N}_\-/]/gu, '').replace(/-{2,}/g, '-').replace(/^[-/]+|[-/]+$/g, '').toLowerCase();
    if (!/\p{L}/u.test(tag)) continue;
    if (have.has(fold(tag)) || out.includes(tag)) continue;
    out.push(tag);
  }
  return out;
}

function mount(ctx) {
  const status = el('p', { id: 'tag-suggest-status', class: 'muted', 'aria-live': 'polite' });
  const list = el('ul', { id: 'tag-suggestions', class: 'list', 'aria-label': 'Suggested tags' });
  const add = async (tag, li) => {
    if (!ctx.editor || !ctx.state.get('noteId')) { status.textContent = 'Open a note first.'; return; }
    const text = ctx.editor.text;
    const end = ctx.editor.view.state.doc.length;
    ctx.editor.replace(end, end, `${!text || /\s$/.test(text) ? '' : ' '}#${tag}`);
    li.remove();
    await ctx.save();
    status.textContent = `Added #${tag} to the note.`;
  };
  const suggest = async () => {
    const noteId = ctx.state.get('noteId');
    list.replaceChildren();
    if (!noteId || !ctx.editor) { status.textContent = 'Open a note first.'; return; }
    const text = ctx.editor.text;
    status.textContent = 'Asking the tag model\u2026';
    try {
      const reply = await ctx.call('local-inference', 'suggest_tags', { noteId, prompt: text });
      if (ctx.state.get('noteId') !== noteId) { status.textContent = ''; return; }
      const tags = suggestedTags(reply, ctx.editor.text);
      list.replaceChildren(...tags.map((tag, i) => {
        const li = el('li', { 'data-tag': tag }, `#${tag} `);
        li.append(button('Add', () => add(tag, li), { id: `tag-suggestion-add-${i}`, class: 'small' }));
        return li;
      }));
      status.textContent = tags.length ? `${tags.length} tags suggested.` : 'No new tags to suggest for this note.';
    } catch (e) {
      status.textContent = tagErrorText(e) ?? ctx.describe(e);
    }
  };
  ctx.state.watch('noteId', () => { list.replaceChildren(); status.textContent = ''; });
  return el('div', { id: 'tag-suggest-panel' }, button('Suggest tags', suggest, { id: 'tag-suggest' }), status, list);
}

registerView({ id: 'tag-suggest', area: 'inspector', label: 'Suggested tags', order: 88, mount });
