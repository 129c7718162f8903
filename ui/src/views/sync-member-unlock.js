// Member credentials of a shared vault on this device. On the settings page,
// for the open member vault: which credential it holds, setting a member PIN
// (six digits or more) or a member password (twelve characters or more),
// and clearing the credential. On the locked screen, for the selected
// vault: opening it with its member PIN or password. Five wrong PINs in a
// row remove the PIN; the person phrase still opens the vault. Secrets
// leave their fields as soon as they are sent.
import { registerView } from '../core/registry.js';
import { button, el, field, wipe } from '../core/dom.js';
import { takeSecret } from '../core/secrets.js';

const S = 'sync';

// One line for the answer of sync_member_unlock_status.
export function memberCredentialText(method) {
  if (method === 'pin') return 'This shared vault opens on this device with its member PIN.';
  if (method === 'password') return 'This shared vault opens on this device with its member password.';
  if (method === 'biometric') return 'This shared vault is set to open with fingerprint or face.';
  return 'No member credential is set for this vault on this device.';
}

function mountSettings(ctx) {
  const status = el('p', { id: 'member-unlock-status', 'aria-live': 'polite' });
  const pin = el('input', { id: 'member-pin', type: 'password', inputmode: 'numeric', autocomplete: 'off' });
  const password = el('input', { id: 'member-password', type: 'password', autocomplete: 'new-password' });
  const note = el('p', { id: 'member-unlock-note', 'aria-live': 'polite' });

  const refresh = async () => {
    const vaultId = ctx.state.get('vaultId');
    if (!vaultId) { status.textContent = ''; return; }
    const method = await ctx.attempt(S, 'sync_member_unlock_status', { vaultIdHex: vaultId });
    if (method !== undefined) status.textContent = memberCredentialText(method);
  };
  const set = async (command, key, input, done) => {
    const args = { [key]: takeSecret(input) };
    const answer = await ctx.attempt(S, command, args);
    args[key] = undefined;
    wipe(input);
    if (answer === undefined) return;
    note.textContent = done;
    refresh();
  };
  const clear = async () => {
    if ((await ctx.attempt(S, 'sync_person_clear_member_unlock', {})) === undefined) return;
    note.textContent = 'The member credential is removed from this device.';
    refresh();
  };
  ctx.state.watch('vaultId', () => refresh());
  refresh();

  return el('div', { class: 'sync-member-unlock' },
    el('h3', {}, 'Member credential of this shared vault'),
    status,
    field('New member PIN', pin),
    button('Set PIN', () => set('sync_person_set_member_pin', 'pin', pin, 'The member PIN is set.'), { id: 'member-set-pin' }),
    field('New member password', password),
    button('Set password', () => set('sync_person_set_member_password', 'password', password, 'The member password is set.'),
      { id: 'member-set-password' }),
    el('div', { class: 'row' },
      button('Remove the credential', clear, { id: 'member-clear' }),
      button('Check', refresh, { id: 'member-status-check' })),
    note);
}

function mountLocked(ctx) {
  const pin = el('input', { id: 'member-unlock-pin', type: 'password', inputmode: 'numeric', autocomplete: 'off' });
  const password = el('input', { id: 'member-unlock-password', type: 'password', autocomplete: 'current-password' });
  const pinRow = el('div', { id: 'member-pin-row', class: 'row', hidden: true }, field('Member PIN', pin),
    button('Unlock with member PIN', () => unlock('sync_person_unlock_member_vault_with_pin', 'pin', pin),
      { id: 'member-unlock-with-pin' }));
  const passwordRow = el('div', { id: 'member-password-row', class: 'row', hidden: true },
    field('Member password', password),
    button('Unlock with member password', () => unlock('sync_person_unlock_member_vault_with_password', 'password', password),
      { id: 'member-unlock-with-password' }));

  const show = async (vaultId) => {
    pinRow.hidden = true;
    passwordRow.hidden = true;
    if (!vaultId) return;
    const method = await ctx.call(S, 'sync_member_unlock_status', { vaultIdHex: vaultId }).catch(() => null);
    if (ctx.state.get('selectedVaultId') !== vaultId) return;
    pinRow.hidden = method !== 'pin';
    passwordRow.hidden = method !== 'password';
  };
  async function unlock(command, key, input) {
    const vaultId = ctx.state.get('selectedVaultId');
    const args = { vaultIdHex: vaultId, [key]: takeSecret(input) };
    try {
      ctx.say('Unlocking…');
      const sent = ctx.call(S, command, args);
      args[key] = '';
      await sent;
      const id = await ctx.call('vault-unlock', 'vault_active_id').catch(() => vaultId);
      ctx.state.set('vaultId', id);
      ctx.state.set('unlocked', true);
      ctx.say('Unlocked with the member credential');
    } catch (e) {
      ctx.fail(e);
      show(vaultId);  // five wrong PINs remove the PIN row
    } finally {
      wipe(input);
    }
  }
  pin.addEventListener('keydown', (e) => { if (e.key === 'Enter') pinRow.querySelector('button').click(); });
  password.addEventListener('keydown', (e) => { if (e.key === 'Enter') passwordRow.querySelector('button').click(); });
  ctx.state.watch('selectedVaultId', (id) => show(id));
  ctx.state.watch('unlocked', (on) => { if (!on) show(ctx.state.get('selectedVaultId')); });
  show(ctx.state.get('selectedVaultId'));
  return el('div', { class: 'member-vault-unlock' }, pinRow, passwordRow);
}

registerView({ id: 'sync-member-unlock', area: 'settings', label: 'Shared vault credential', order: 77, mount: mountSettings });
registerView({ id: 'member-vault-unlock', area: 'vaults', label: 'Member vault unlock', order: 15, mount: mountLocked });
