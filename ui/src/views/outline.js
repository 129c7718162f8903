// The headings outline of the open note; a heading scrolls editor and
// rendered view to it.
import { registerView } from '../core/registry.js';
import { el } from '../core/dom.js';
import { debounce, timed } from '../core/timing.js';

// Headings of a note text with their 0-based lines (outside code blocks).
export function outlineOf(text) {
  const out = [];
  let fence = false;
  String(text ?? '').split('\n').forEach((line, i) => {
    if (/^\s*(```|~~~)/.test(line)) fence = !fence;
    const h = !fence && /^(#{1,6})\s+(.+?)\s*#*\s*$/.exec(line);
    if (h) out.push({ level: h[1].length, text: h[2], line: i });
  });
  return out;
}

function mount(ctx) {
  const list = el('ul', { id: 'outline', class: 'list', 'aria-label': 'Outline' });
  const draw = () => timed('outline', () => {
    const id = ctx.state.get('noteId');
    const headings = outlineOf(ctx.editor?.text ?? ctx.state.get('noteText'));
    list.replaceChildren(...(headings.length ? headings.map((h) => {
      const li = el('li', { tabindex: '0', style: `padding-left:${(h.level - 1) * 0.8 + 0.5}rem`, 'data-line': String(h.line) }, h.text);
      const go = () => ctx.openNote(id, { line: h.line });
      li.addEventListener('click', go);
      li.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(); });
      return li;
    }) : [el('li', { class: 'muted' }, 'No headings')]));
  });
  const soon = debounce(draw, 300);
  ctx.state.watch('noteText', draw);
  ctx.editor?.view.dom.addEventListener('input', soon);
  draw();
  return el('div', {}, list);
}

registerView({ id: 'outline', area: 'inspector', label: 'Outline', order: 20, mount });
