// Sync details of the open vault: whether it is published on the sync
// server (its namespace and when), and the counters of the live-presence
// channel since it started, for telling what the channel did.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';

const S = 'sync';

// The counters in the order the host writes them, with their labels.
export const PRESENCE_COUNTERS = [
  ['batchesPosted', 'Batches the server accepted'], ['framesPosted', 'Frames in those batches'],
  ['lastBatchLen', 'Bytes of the last accepted batch'], ['generation', 'Event streams opened'],
  ['rooms', 'Rooms'], ['received', 'Frames received'], ['presenceRouted', 'Presence records shown'],
  ['rxNoRoom', 'Received for no open note'], ['rxSelfEcho', 'Own frames come back'],
  ['rxNoSession', 'Changes not merged'], ['rxNoOpenNote', 'Received while no note was open'],
  ['keypairGroup', 'Group key in use'], ['rxOutRoomMissed', 'Unmatched in the last sent room'],
  ['rxOpenFailed', 'Frames that failed to open'], ['windowMs', 'Sending window (ms)'],
];

export function publishedText(state) {
  if (!state || typeof state !== 'object') return '';
  if (!state.published) return 'This vault is not published on the sync server.';
  let text = 'This vault is published on the sync server';
  if (state.namespace_hex) text += ` (namespace ${state.namespace_hex})`;
  if (Number.isFinite(state.published_at_ms)) text += ` since ${new Date(state.published_at_ms).toISOString()}`;
  text += '.';
  if (state.person_born) text += ' It belongs to a person identity.';
  return text;
}

function mount(ctx) {
  const published = el('p', { id: 'sync-published-state' });
  const counters = el('table', { id: 'sync-presence-counters', class: 'small' });

  const refresh = async () => {
    published.textContent = publishedText(await ctx.attempt(S, 'sync_published_state', {}));
    const stats = await ctx.attempt(S, 'sync_awareness_stats', {});
    counters.replaceChildren(...(stats && typeof stats === 'object' ? PRESENCE_COUNTERS.map(([key, label]) =>
      el('tr', { 'data-key': key }, el('th', { scope: 'row' }, label),
        el('td', {}, typeof stats[key] === 'boolean' ? (stats[key] ? 'yes' : 'no') : String(stats[key] ?? '')))) : []));
  };

  ctx.state.watch('unlocked', refresh);
  refresh();
  return el('section', { id: 'sync-details' }, published,
    el('h3', {}, 'Live presence'), counters,
    button('Refresh', refresh, { id: 'sync-details-refresh' }));
}

registerView({ id: 'sync-details', area: 'settings', label: 'Sync details', order: 65, mount });
