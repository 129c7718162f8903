// The host's events the other views do not take themselves: a snapshot
// that could not be written, notes open in their own window, links handed
// to the program. Shown as a small notice in the top bar.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { timedNotice } from '../core/notice.js';

const SNAPSHOT_FAILED = 'Couldn\u2019t save a snapshot. Your note is saved, but its version history may be incomplete (the disk may be full).';
// How long a notice stays after its last event.
const NOTICE_MS = 6000;

function mount(ctx) {
  const text = el('span', { id: 'event-notice', class: 'notice', role: 'alert', hidden: true });
  const dismiss = button('×', () => notice.dismiss(), { 'aria-label': 'Dismiss the notice', hidden: true, class: 'dismiss', id: 'event-notice-dismiss' });
  const notice = timedNotice({
    show: (t) => { text.textContent = t; text.hidden = false; dismiss.hidden = false; },
    hide: () => { text.hidden = true; dismiss.hidden = true; },
  }, NOTICE_MS);
  ctx.listen('snapshot://write-failed', () => notice.raise(SNAPSHOT_FAILED));
  const open = new Set();
  ctx.listen('detached://opened', ({ payload }) => { open.add(payload); ctx.state.set('detachedNotes', new Set(open)); });
  ctx.listen('detached://closed', ({ payload }) => { open.delete(payload); ctx.state.set('detachedNotes', new Set(open)); });
  ctx.listen('deep-link://new-url', ({ payload }) => {
    const urls = Array.isArray(payload) ? payload : [payload];
    ctx.say(`Link received: ${urls.join(' ')}`);
  });
  // A link the program was started with.
  ctx.call('deep-link', 'get_current', {}).then((urls) => { if (urls?.length) ctx.say(`Link received: ${urls.join(' ')}`); }, () => {});
  return el('span', { class: 'events' }, text, dismiss);
}

registerView({ id: 'events', area: 'toolbar', label: 'Notices', order: 10, mount });
