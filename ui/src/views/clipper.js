// The web clipper: the approval of a browser extension's pairing (with its
// challenge) and of each page it clips, both announced by host events, and
// the settings page with the install switch and the paired extensions.
import { registerView } from '../core/registry.js';
import { timeNode } from '../core/dates.js';
import { button, el, field, modal } from '../core/dom.js';

const P = 'clipper-pairing';

// A pairing request: the user compares the challenge with the one the
// extension shows, then pairs or refuses. The token goes straight back to
// the waiting request and is kept nowhere here.
async function decidePairing(ctx, requestId) {
  const pending = await ctx.attempt(P, 'pairing_pending', {});
  if (!pending || pending.request_id !== requestId) return;
  const pair = await modal('Pair a browser extension?', (close) => el('div', {},
    el('p', {}, 'A web-clipper extension asks to save pages into this vault.'),
    el('p', {}, 'Extension: ', el('code', { id: 'clipper-extension' }, pending.extension_id)),
    el('p', {}, 'Check that the extension shows this code: ', el('strong', { id: 'clipper-challenge' }, pending.challenge)),
    el('div', { class: 'row' },
      button('Pair', () => close(true), { id: 'clipper-pair-accept', 'data-role': 'confirm' }),
      button('Refuse', () => close(false), { id: 'clipper-pair-refuse' }))));
  if (pair) {
    let token = await ctx.attempt(P, 'pairing_accept', {});
    await ctx.attempt(P, 'pairing_dispatch_complete',
      token ? { requestId, outcome: 'accepted', token } : { requestId, outcome: 'failed' });
    token = undefined;
    ctx.say(`Extension ${pending.extension_id} paired.`);
  } else {
    await ctx.attempt(P, 'pairing_reject', {});
    await ctx.attempt(P, 'pairing_dispatch_complete', { requestId, outcome: 'rejected' });
  }
}

async function decideClip(ctx, clip) {
  const save = await modal('Save this page?', (close) => el('div', {},
    el('p', {}, el('strong', { id: 'clipper-clip-title' }, clip.title)),
    el('p', {}, el('code', {}, clip.url)),
    clip.folder ? el('p', {}, 'Folder: ', clip.folder) : el('span'),
    el('div', { class: 'row' },
      button('Save', () => close(true), { id: 'clipper-clip-accept', 'data-role': 'confirm' }),
      button('Discard', () => close(false), { id: 'clipper-clip-discard' }))));
  await ctx.attempt(P, 'clip_dispatch_complete', { requestId: clip.request_id, outcome: save ? 'accepted' : 'declined' });
  if (save) setTimeout(() => ctx.reloadNotes?.(), 500);
}

// Mounted with each workspace; the requests are listened for once a page,
// one dialog at a time. A pairing asked for while the vault was locked is
// still pending when the workspace opens, so it is looked up then.
let queue = null;
function mountRequests(ctx) {
  // A detached note window has no access to these commands.
  if (ctx.state.get('detached')) return el('span', { hidden: true });
  if (!queue) {
    let busy = Promise.resolve();
    queue = (job) => { busy = busy.then(job, job); };
    ctx.listen('clipper://pairing-pending', ({ payload }) => queue(() => decidePairing(ctx, payload?.request_id)));
    ctx.listen('clipper://clip-pending', ({ payload }) => queue(() => decideClip(ctx, payload ?? {})));
  }
  queue(async () => {
    const waiting = await ctx.attempt(P, 'pairing_pending', {});
    if (waiting?.request_id) await decidePairing(ctx, waiting.request_id);
  });
  return el('span', { id: 'clipper-requests', hidden: true });
}

function mountSettings(ctx) {
  const enabled = el('input', { type: 'checkbox', id: 'clipper-enabled' });
  const browsers = el('p', { id: 'clipper-browsers' });
  const list = el('ul', { id: 'clipper-paired' });
  const show = (status) => {
    if (!status) return;
    enabled.checked = status.enabled;
    browsers.textContent = status.installed_browsers.length
      ? `Registered with: ${status.installed_browsers.join(', ')}` : 'Not registered with any browser.';
  };
  const refreshPaired = async () => {
    const paired = await ctx.attempt(P, 'pairing_list_paired', {});
    list.replaceChildren(...(paired ?? []).map((p) => el('li', {},
      el('code', {}, p.extension_id),
      ...(p.paired_at ? [' paired ', timeNode(p.paired_at * 1000), ' '] : [' ']),
      button('Revoke', async () => {
        if ((await ctx.attempt(P, 'pairing_revoke', { extensionId: p.extension_id })) !== undefined) refreshPaired();
      }, { 'data-extension': p.extension_id, class: 'danger' }))));
    if (!list.children.length) list.append(el('li', {}, 'No paired extension.'));
  };
  enabled.addEventListener('change', async () => {
    show(await ctx.attempt(P, 'clipper_install_set_enabled', { enabled: enabled.checked }));
  });
  ctx.attempt(P, 'clipper_install_status', {}).then(show);
  refreshPaired();
  return el('div', { id: 'clipper-settings' },
    field('Allow the browser web clipper', enabled), browsers,
    el('h3', {}, 'Paired extensions'), list);
}

registerView({ id: 'clipper-requests', area: 'toolbar', label: 'Web clipper requests', order: 80, mount: mountRequests });
registerView({ id: 'clipper', area: 'settings', label: 'Web clipper', order: 60, mount: mountSettings });
