// Sync enrolment and devices: on the settings page the server address, the
// enrolment of this vault, the account's devices (approve a waiting one,
// remove one), the account's usage and the pairing code for a new device;
// on the locked screen, joining an existing account from this device.
import { registerView } from '../core/registry.js';
import { button, el, field, promptDialog, wipe } from '../core/dom.js';
import { takeSecret } from '../core/secrets.js';

const S = 'sync';

function credentialKindSelect(id) {
  return el('select', { id },
    el('option', { value: 'password' }, 'Vault password'),
    el('option', { value: 'recovery' }, 'Recovery phrase'));
}

// The names the vault's devices go by (the preferences' device_names).
async function deviceNames(ctx) {
  const prefs = await ctx.attempt('prefs', 'prefs_read', {});
  return prefs?.device_names && typeof prefs.device_names === 'object' ? prefs.device_names : {};
}

function deviceRow(ctx, device, refresh, names = {}) {
  const actions = el('span', { class: 'row' });
  const name = names[device.device_id_hex] ?? '';
  actions.append(button(name ? 'Rename' : 'Name', async () => {
    const chosen = await promptDialog('Device name', 'Name', name);
    if (chosen === undefined) return;
    const written = await ctx.attempt('prefs', 'set_device_name', { deviceIdHex: device.device_id_hex, name: chosen, selfName: false });
    if (written === undefined) return;
    ctx.say(written ? 'Device name saved.' : 'The name was not taken: it is empty, or the device id is not one.');
    refresh();
  }, { id: `sync-name-${device.device_id_hex}`, 'aria-label': `Name the device ${name || device.device_id_hex}` }));
  if (!device.approved && !device.retired) {
    actions.append(button('Approve', async () => {
      if ((await ctx.attempt(S, 'sync_approve_device', { deviceIdHex: device.device_id_hex })) !== undefined) {
        ctx.say('Device approved.');
        refresh();
      }
    }, { id: `sync-approve-${device.device_id_hex}` }));
  }
  if (!device.is_current && !device.retired) {
    actions.append(button('Remove', async () => {
      if ((await ctx.attempt(S, 'sync_remove_device', { deviceIdHex: device.device_id_hex })) !== undefined) {
        ctx.say('Device removed.');
        refresh();
      }
    }, { id: `sync-remove-${device.device_id_hex}` }));
  }
  const state = device.retired ? 'removed' : device.approved ? 'approved' : 'waiting for approval';
  return el('li', { class: 'sync-device' },
    name ? el('strong', {}, `${name} `) : null, el('code', {}, device.device_id_hex), ' ',
    el('span', {}, device.is_current ? `${state}, this device` : state), ' ', actions);
}

function mountSettings(ctx) {
  const number = el('input', { id: 'sync-account-number', autocomplete: 'off' });
  const credential = el('input', { id: 'sync-credential', type: 'password', autocomplete: 'off' });
  const kind = credentialKindSelect('sync-credential-kind');
  const devices = el('ul', { id: 'sync-devices' });
  const usage = el('p', { id: 'sync-usage' });
  const qr = el('div', { id: 'sync-join-qr' });

  const refresh = async () => {
    const list = await ctx.attempt(S, 'sync_list_devices', {});
    const names = Array.isArray(list) && list.length ? await deviceNames(ctx) : {};
    devices.replaceChildren(...(Array.isArray(list) ? list.map((d) => deviceRow(ctx, d, refresh, names)) : []));
    holdWhileVerifying(Array.isArray(list) && list.some((d) => !d.approved && !d.retired));
    const status = await ctx.attempt(S, 'sync_account_status', {});
    usage.textContent = status
      ? `${status.device_count} of ${status.max_devices} devices, ${status.stored_bytes} of ${status.quota_bytes} bytes${status.frozen ? ', frozen' : ''}`
      : '';
  };

  // While a device waits for approval here, the person may be comparing
  // codes: sync runs that follow local edits hold back (the host lets a
  // hold lapse unless it is refreshed), and the hold ends when nothing
  // waits or the page is closed.
  let holding = null;
  const holdWhileVerifying = (waiting) => {
    if (waiting && !holding) {
      ctx.attempt(S, 'sync_verify_hold_begin', {});
      holding = setInterval(() => {
        if (devices.isConnected) ctx.attempt(S, 'sync_verify_hold_begin', {});
        else holdWhileVerifying(false);
      }, 10000);
    } else if (!waiting && holding) {
      clearInterval(holding);
      holding = null;
      ctx.attempt(S, 'sync_verify_hold_end', {});
    }
  };
  const enrol = async () => {
    const args = { accountNumber: number.value, credential: takeSecret(credential), credentialKind: kind.value };
    const result = await ctx.attempt(S, 'sync_enroll', args);
    args.credential = undefined;
    if (result) {
      ctx.say(result.approved ? 'This vault is enrolled.' : 'Enrolled; another device of the account has to approve this one.');
      refresh();
    }
  };
  // A pairing code for a new device of the account, for a device of this
  // person, or for a member of this shared vault.
  const showCode = async (command = 'sync_device_join_qr', args = { accountNumber: number.value }) => {
    const view = await ctx.attempt(S, command, args);
    if (!view) return;
    // The picture goes in as an image, never as markup of the page.
    const img = el('img', { id: 'sync-join-qr-image', alt: 'Pairing code', width: '240', height: '240' });
    img.src = `data:image/svg+xml;base64,${btoa(view.svg)}`;
    qr.replaceChildren(img, el('p', {}, `Scan it on the new device within ${Math.round(view.ttl_secs / 60)} minutes.`));
  };
  ctx.state.watch('unlocked', (unlocked) => { if (unlocked) refresh(); });

  return el('div', { class: 'sync-settings' },
    // The server itself is set once, on the Sync server page.
    el('h3', {}, 'Enrol this vault'),
    field('Account number', number),
    field('Credential', kind),
    field('Password or phrase', credential),
    el('div', { class: 'row' },
      button('Enrol', enrol, { id: 'sync-enrol' }),
      button('Show pairing code', () => showCode(), { id: 'sync-show-qr' }),
      button('Code for my other device', () => showCode('sync_person_join_qr', {}), { id: 'sync-show-person-qr' }),
      button('Code for a vault member', () => showCode('sync_member_join_qr', {}), { id: 'sync-show-member-qr' })),
    qr,
    el('h3', {}, 'Devices'),
    usage,
    devices,
    button('Refresh', refresh, { id: 'sync-devices-refresh' }));
}

function mountJoin(ctx) {
  const server = el('input', { id: 'sync-join-server', type: 'url', placeholder: 'https://sync.example' });
  const number = el('input', { id: 'sync-join-account', autocomplete: 'off' });
  const secret = el('input', { id: 'sync-join-secret', type: 'password', autocomplete: 'off' });
  const kind = credentialKindSelect('sync-join-kind');
  const scanned = el('input', { id: 'sync-join-scanned', autocomplete: 'off', placeholder: 'ZUQR…' });
  const note = el('p', { id: 'sync-join-state' });

  const useCode = async () => {
    const decoded = await ctx.attempt(S, 'sync_decode_join_qr', { scanned: scanned.value });
    if (!decoded) return;
    if (decoded.kind !== 'account') { ctx.say('This code is not for joining an account.'); return; }
    server.value = decoded.endpoint_url;
    number.value = decoded.account_number;
    note.textContent = decoded.fresh ? '' : 'This code is old or dated ahead; ask for a new one.';
  };
  const join = async () => {
    const args = { serverUrl: server.value.trim(), accountNumber: number.value, password: takeSecret(secret), credentialKind: kind.value };
    const result = await ctx.attempt(S, 'sync_join_account', args);
    args.password = undefined;
    wipe(secret);
    if (!result) return;
    if (result.needs_password_reset) note.textContent = 'Joined. Choose a new password for this vault to finish.';
    else if (result.pending) note.textContent = 'Joined. Approve this device on one of your other devices.';
    else note.textContent = 'Joined.';
  };
  return el('details', { class: 'sync-join' },
    el('summary', {}, 'Join an existing sync account'),
    field('Pairing code text', scanned),
    button('Use code', useCode, { id: 'sync-join-use-code' }),
    field('Server address', server),
    field('Account number', number),
    field('Credential', kind),
    field('Password or phrase', secret),
    button('Join', join, { id: 'sync-join' }),
    note);
}

registerView({ id: 'sync-devices', area: 'settings', label: 'Sync and devices', order: 70, mount: mountSettings });
registerView({ id: 'sync-join', area: 'vaults', label: 'Join account', order: 80, mount: mountJoin });
