// The page of the hidden "pdf-export" window: fetches the staged note HTML,
// lays it out for print and tells the host it is ready. Scripts and event
// handlers in the note's HTML are removed; inline styles stay. Every failure
// is swallowed: the export then ends as RenderTimeout.
import DOMPurify from 'dompurify';
import { invoke } from './core/ipc.js';

export function cleanNoteHtml(html) {
  return DOMPurify.sanitize(html, {
    FORBID_TAGS: ['script', 'iframe', 'frame', 'object', 'embed', 'base', 'meta', 'link', 'form'],
    FORBID_ATTR: ['srcset', 'formaction', 'action'],
    ALLOWED_URI_REGEXP: /^(?:#|https?:|mailto:|attachment:|data:image\/)/i,
    RETURN_DOM_FRAGMENT: true,
  });
}

const frames = (n) => new Promise((done) => {
  const step = () => (n-- <= 0 ? done() : requestAnimationFrame(step));
  step();
});
const atMost = (ms, promise) => Promise.race([promise, new Promise((done) => setTimeout(done, ms))]);

async function prepare() {
  const payload = await invoke('plugin:pdf-export|pdf_export_payload');
  document.title = payload.title ?? 'Note';
  const article = document.createElement('article');
  article.className = 'note';
  article.appendChild(cleanNoteHtml(payload.html ?? ''));
  document.body.replaceChildren(article);
  if (document.fonts?.ready) await document.fonts.ready;
  // Images that fail to decode are left out of the print.
  await Promise.all([...document.images].map((img) => img.decode().catch(() => img.remove())));
  // A hidden window may never paint: two frames, or a quarter second.
  await atMost(250, frames(2));
  await invoke('plugin:pdf-export|pdf_export_ready');
}

if (typeof document !== 'undefined') prepare().catch(() => {});
