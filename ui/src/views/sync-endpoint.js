// Sync server and Tor routing: the endpoint URL (checked by the host before
// it is stored), and the switch that sends sync traffic through the Tor
// client. While routing is on and the Tor client is not ready, remote
// servers are refused; a server on this machine keeps working.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';

const TOR_STATES = {
  starting: 'starting',
  ready: 'ready',
  failed: 'not running (remote servers are refused)',
  stopped: 'stopped',
};

// The line shown under the routing switch, from sync_get_tor_state.
export function torStateText(state) {
  if (!state) return '';
  if (!state.enabled) return 'Tor routing is off: sync connects directly.';
  const kind = state.state?.kind;
  let text = `Tor routing is on; the Tor client is ${TOR_STATES[kind] ?? kind}`;
  if (kind === 'ready' && state.state.socksPort) text += ` on port ${state.state.socksPort}`;
  text += '.';
  if (state.exempt) text += ' The sync server is on this machine and is reached directly.';
  return text;
}

// The version of the sync beta terms this build asks the user to accept;
// the acceptance is recorded on this machine only.
export const BETA_TERMS_VERSION = '1';

// The line beside the consent box, from sync_beta_terms_accepted.
export function betaTermsText(accepted) {
  return accepted ? 'You accepted the sync beta terms on this device.' : 'The sync beta terms are not accepted on this device yet.';
}

function mount(ctx) {
  const url = el('input', { type: 'url', id: 'sync-endpoint-url', placeholder: 'https://sync.example', spellcheck: 'false' });
  const invite = el('input', { type: 'text', id: 'sync-invite-code', placeholder: 'optional' });
  const endpointStatus = el('p', { id: 'sync-endpoint-status', class: 'muted', 'aria-live': 'polite' });
  const tor = el('input', { type: 'checkbox', id: 'sync-tor-routing' });
  const torStatus = el('p', { id: 'sync-tor-status', class: 'muted', 'aria-live': 'polite' });
  const terms = el('input', { type: 'checkbox', id: 'sync-beta-terms' });
  const termsStatus = el('p', { id: 'sync-beta-terms-status', class: 'muted', 'aria-live': 'polite' });

  const refresh = async () => {
    const view = await ctx.attempt('sync', 'sync_get_endpoint', {});
    if (view) {
      url.value = view.endpoint_url ?? '';
      invite.value = view.invite_code ?? '';
      endpointStatus.textContent = view.endpoint_url
        ? (view.pin_source === 'platform_trust_store' ? 'Certificate checked against the built-in trust anchors.' : 'Plain connection to this machine.')
        : 'No sync server is set.';
    }
    const accepted = await ctx.attempt('sync', 'sync_beta_terms_accepted', { version: BETA_TERMS_VERSION });
    terms.checked = accepted === true;
    // An acceptance is not taken back here: the box stays ticked once it is.
    terms.disabled = accepted === true;
    termsStatus.textContent = betaTermsText(accepted === true);
    const state = await ctx.attempt('sync', 'sync_get_tor_state', {});
    if (state) {
      tor.checked = !!state.enabled;
      torStatus.textContent = torStateText(state);
    }
  };

  const save = async () => {
    const endpointUrl = url.value.trim();
    endpointStatus.textContent = endpointUrl ? 'Checking the server…' : '';
    try {
      await ctx.call('sync', 'sync_set_endpoint', endpointUrl ? { endpointUrl, inviteCode: invite.value.trim() || null } : {});
      ctx.say(endpointUrl ? 'Sync server saved' : 'Sync server cleared');
    } catch (e) {
      const kind = e?.kind;
      endpointStatus.textContent = kind === 'TlsFailure' ? 'The server\u2019s certificate is not trusted.'
        : kind === 'Unreachable' ? 'The server could not be reached (or Tor routing refused it).'
        : kind === 'InsecureScheme' ? 'Plain http is allowed only to this machine.' : ctx.describe(e);
      return;
    }
    refresh();
  };

  tor.addEventListener('change', async () => {
    try {
      await ctx.call('sync', 'sync_set_tor_routing', { enabled: tor.checked });
    } catch (e) {
      // Starting the Tor client fails on this platform; routing stays on and
      // remote servers stay refused until it is switched off.
      if (e?.kind !== 'SidecarStartFailed') ctx.fail(e);
    }
    refresh();
  });

  terms.addEventListener('change', async () => {
    if (!terms.checked) return;
    try {
      await ctx.call('sync', 'sync_accept_beta_terms', { version: BETA_TERMS_VERSION });
    } catch (e) { ctx.fail(e); }
    refresh();
  });

  refresh();
  return el('div', {},
    el('label', { class: 'field', for: terms.id }, terms, el('span', {}, 'I accept the sync beta terms')), termsStatus,
    field('Sync server', url), field('Invite code', invite),
    button('Save server', save, { id: 'sync-endpoint-save' }), endpointStatus,
    el('label', { class: 'field', for: tor.id }, tor, el('span', {}, 'Route sync through Tor')), torStatus);
}

registerView({ id: 'sync-endpoint', area: 'settings', label: 'Sync server', order: 60, mount });
