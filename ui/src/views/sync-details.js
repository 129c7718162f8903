// Sync details of the open vault: whether it is published on the sync
// server (its namespace and when), who signs its shared state from this
// device (the vault doctor), and the counters of the live-presence channel
// since it started, for telling what the channel did.
import { registerView } from '../core/registry.js';
import { showDateTime } from '../core/dates.js';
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

export function publishedText(state, stamp = showDateTime) {
  if (!state || typeof state !== 'object') return '';
  if (!state.published) return 'This vault is not published on the sync server.';
  let text = 'This vault is published on the sync server';
  if (state.namespace_hex) text += ` (namespace ${state.namespace_hex})`;
  if (Number.isFinite(state.published_at_ms)) text += ` since ${stamp(state.published_at_ms)}`;
  text += '.';
  if (state.person_born) text += ' It belongs to a person identity.';
  return text;
}

const SIGNER = {
  device_key: "This device signs the vault's shared state with its own bound device key.",
  person_key: "This device signs the vault's shared state with the person key.",
  not_applicable: 'This vault does not sign its shared state.',
  locked: 'The vault is locked; who signs cannot be told.',
  unknown: 'The vault metadata could not be read.',
};
const CAUSES = {
  no_head_context: 'no signing context could be built',
  no_person_session: 'the person identity is locked',
  no_device_id: 'this device has no id for the vault',
  no_key_at_rest: 'this device has no signing key',
  key_unreadable: "this device's signing key cannot be read",
  no_binding_row: 'this device is not bound to the vault',
  row_names_different_key: "this device's binding names another key",
  row_unverified: "this device's binding does not verify",
  key_missing_while_bound: "this device is bound but its key is gone",
};

// One line for the doctor's answer (null: no vault folder).
export function doctorText(status) {
  if (!status || typeof status !== 'object' || !status.authority) return 'No vault to diagnose.';
  const a = status.authority;
  const head = `Vault metadata ${status.generation}. `;
  if (a.state === 'missing') return `${head}Nobody on this device can sign the vault's shared state: ${CAUSES[a.cause] ?? a.cause}.`;
  return head + (SIGNER[a.state] ?? a.state);
}

function mount(ctx) {
  const published = el('p', { id: 'sync-published-state' });
  const counters = el('table', { id: 'sync-presence-counters', class: 'small' });
  const doctor = el('p', { id: 'sync-vault-doctor' });

  const refresh = async () => {
    published.textContent = publishedText(await ctx.attempt(S, 'sync_published_state', {}));
    const status = await ctx.attempt(S, 'sync_vault_doctor', {});
    doctor.textContent = doctorText(status);
    doctor.dataset.signer = status?.authority?.state ?? '';
    const stats = await ctx.attempt(S, 'sync_awareness_stats', {});
    counters.replaceChildren(...(stats && typeof stats === 'object' ? PRESENCE_COUNTERS.map(([key, label]) =>
      el('tr', { 'data-key': key }, el('th', { scope: 'row' }, label),
        el('td', {}, typeof stats[key] === 'boolean' ? (stats[key] ? 'yes' : 'no') : String(stats[key] ?? '')))) : []));
  };

  ctx.state.watch('unlocked', refresh);
  refresh();
  return el('section', { id: 'sync-details' }, published,
    el('h3', {}, 'Signing identity'), doctor,
    el('h3', {}, 'Live presence'), counters,
    button('Refresh', refresh, { id: 'sync-details-refresh' }));
}

registerView({ id: 'sync-details', area: 'settings', label: 'Sync details', order: 65, mount });
