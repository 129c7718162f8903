// The host's events the other views do not take themselves: a snapshot
// that could not be written, notes open in their own window, links handed
// to the program. Shown as a small notice in the top bar.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';

function mount(ctx) {
  const notice = el('span', { id: 'event-notice', class: 'notice', role: 'alert', hidden: true });
  const dismiss = button('×', () => { notice.hidden = true; dismiss.hidden = true; }, { 'aria-label': 'Dismiss the notice', hidden: true, class: 'dismiss' });
  const show = (text) => { notice.textContent = text; notice.hidden = false; dismiss.hidden = false; ctx.say(text, 'error'); };
  ctx.listen('snapshot://write-failed', ({ payload }) => {
    const title = (ctx.state.get('notes') ?? []).find((n) => n.id === (typeof payload === 'string' ? payload : payload?.note_id ?? payload?.noteId))?.title;
    show(`The previous version of ${title ? `“${title}”` : 'a note'} could not be kept as a snapshot; the note itself was saved.`);
  });
  const open = new Set();
  ctx.listen('detached://opened', ({ payload }) => { open.add(payload); ctx.state.set('detachedNotes', new Set(open)); });
  ctx.listen('detached://closed', ({ payload }) => { open.delete(payload); ctx.state.set('detachedNotes', new Set(open)); });
  ctx.listen('deep-link://new-url', ({ payload }) => {
    const urls = Array.isArray(payload) ? payload : [payload];
    ctx.say(`Link received: ${urls.join(' ')}`);
  });
  // A link the program was started with.
  ctx.call('deep-link', 'get_current', {}).then((urls) => { if (urls?.length) ctx.say(`Link received: ${urls.join(' ')}`); }, () => {});
  return el('span', { class: 'events' }, notice, dismiss);
}

registerView({ id: 'events', area: 'toolbar', label: 'Notices', order: 10, mount });
