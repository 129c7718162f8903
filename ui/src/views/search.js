// Search as one types: the query goes to the host's full-text search once
// typing pauses; an older answer arriving late is dropped. Each hit shows
// its title and a highlighted snippet, and opens the note at the hit.
import { registerView } from '../core/registry.js';
import { el, field } from '../core/dom.js';
import { debounce, latestOnly } from '../core/timing.js';
import { findSnippet, highlight, orderHits, queryTerms } from '../core/snippets.js';

const SNIPPETS = 30;

function mount(ctx) {
  const input = el('input', { type: 'search', id: 'search-input', autocomplete: 'off', placeholder: 'Search notes' });
  const results = el('ul', { id: 'search-results', class: 'list', 'aria-label': 'Search results' });
  const info = el('p', { class: 'muted small', id: 'search-info', 'aria-live': 'polite' });
  const search = latestOnly(async (query) => {
    if (!query.trim()) return [];
    const hits = orderHits((await ctx.call('notes', 'note_search', { query })) ?? []);
    const terms = queryTerms(query);
    // Snippets from the notes' text, for the first hits.
    return Promise.all(hits.map(async (hit, i) => {
      if (i >= SNIPPETS || !hit.note_id) return { hit, snippet: null };
      try { return { hit, snippet: findSnippet(await ctx.call('notes', 'note_read', { noteId: hit.note_id }), terms) }; } catch { return { hit, snippet: null }; }
    }));
  });
  // Which attachment the text was found in, by its file name.
  const attachmentWords = (id) => {
    const a = (ctx.state.get('attachments') ?? []).find((x) => x.id === id);
    const name = a?.filename ?? a?.name;
    return name ? `in the attachment ${name}` : 'in an attachment';
  };
  const run = debounce(async () => {
    const query = input.value;
    try {
      const answer = await search(query);
      if (!answer.current) return;
      const terms = queryTerms(query);
      info.textContent = query.trim() ? `${answer.value.length} result${answer.value.length === 1 ? '' : 's'}` : '';
      // The result the keyboard is on keeps the focus when a later answer
      // rebuilds the list; when it is gone, the focus goes back to the field.
      const held = results.contains(document.activeElement) ? document.activeElement.closest('li')?.dataset.id : undefined;
      results.replaceChildren(...answer.value.map(({ hit, snippet }) => {
        const title = hit.title || (ctx.state.get('notes') ?? []).find((n) => n.id === hit.note_id)?.title || 'Untitled';
        const li = el('li', { tabindex: '0', 'data-id': hit.note_id ?? '', class: 'search-hit' },
          el('strong', {}, ...highlight(title, terms).map((p) => (p.hit ? el('mark', {}, p.text) : p.text))),
          hit.attachment_id ? el('span', { class: 'badge', 'data-attachment': hit.attachment_id }, attachmentWords(hit.attachment_id)) : null,
          snippet ? el('div', { class: 'snippet small' }, ...highlight(snippet.text, terms).map((p) => (p.hit ? el('mark', {}, p.text) : p.text))) : null);
        const open = () => hit.note_id && ctx.openNote(hit.note_id, { line: snippet?.line });
        li.addEventListener('click', open);
        li.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
        return li;
      }));
      if (held !== undefined) ([...results.children].find((li) => li.dataset.id === held) ?? input).focus();
    } catch (e) { ctx.fail(e); }
  }, 200);
  input.addEventListener('input', run);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') run.flush();
    if (e.key === 'ArrowDown' && results.firstElementChild) { e.preventDefault(); results.firstElementChild.focus(); }
  });
  // Up and down move along the results; up from the first goes back to the field.
  results.addEventListener('keydown', (e) => {
    const li = e.target.closest('li');
    if (!li || (e.key !== 'ArrowDown' && e.key !== 'ArrowUp')) return;
    e.preventDefault();
    const next = e.key === 'ArrowDown' ? li.nextElementSibling : li.previousElementSibling;
    (next ?? (e.key === 'ArrowUp' ? input : li)).focus();
  });
  ctx.focusSearch = () => { ctx.showSidebar?.('search'); input.focus(); input.select(); };
  return el('div', {}, field('Search', input), info, results);
}

registerView({ id: 'search', area: 'sidebar', label: 'Search', order: 20, shortcut: 'Ctrl+K', eager: true, mount });
