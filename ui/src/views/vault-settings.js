// The open vault's security: password change, PIN quick unlock set-up and
// removal, the vault's label, hiding vault names in the picker, turning the
// vault into a shared one, storage health and lock. Secrets leave their
// fields before the command is sent.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { strengthHint, takeSecret } from '../core/secrets.js';

// The line shown once the vault is shared (or was already).
export function sharedResultText(r) {
  if (!r || typeof r.group_key_epoch !== 'number') return 'The vault could not be made shared.';
  if (r.singletons_migrated === 0) return `This vault is already shared (group key epoch ${r.group_key_epoch}).`;
  const stores = r.singletons_migrated === 1 ? '1 store was' : `${r.singletons_migrated} stores were`;
  return `This vault is now shared (group key epoch ${r.group_key_epoch}); ${stores} sealed again for the group.`;
}

function mount(ctx) {
  const current = el('input', { type: 'password', id: 'current-password', autocomplete: 'current-password' });
  const next = el('input', { type: 'password', id: 'changed-password', autocomplete: 'new-password' });
  const hint = el('span', { class: 'muted small', 'aria-live': 'polite' });
  next.addEventListener('input', () => { hint.textContent = strengthHint(next.value).text; });
  const pin = el('input', { type: 'password', id: 'new-pin', inputmode: 'numeric', autocomplete: 'off' });
  const pinState = el('p', { id: 'pin-state', class: 'muted' });
  const label = el('input', { type: 'text', id: 'vault-label-input', autocomplete: 'off' });
  const labelState = el('p', { class: 'muted small', id: 'vault-label-state' });
  const hide = el('input', { type: 'checkbox', id: 'settings-hide-names' });
  const health = el('p', { id: 'storage-health', class: 'muted' });
  const keychain = el('p', { id: 'keychain-state', class: 'muted small' });
  const out = el('p', { role: 'status', class: 'small', id: 'vault-settings-out' });
  const tell = (t) => { out.textContent = t; ctx.say(t); };
  const failed = (e) => { out.textContent = ctx.describe(e); ctx.fail(e); };

  const change = async () => {
    const args = { vaultId: ctx.state.get('vaultId'), currentPassword: takeSecret(current), newPassword: takeSecret(next) };
    hint.textContent = '';
    try {
      const sent = ctx.call('vault-change-password', 'change_password', args);
      args.currentPassword = '';
      args.newPassword = '';
      await sent;
      tell('Password changed');
    } catch (e) { failed(e); }
  };
  const refreshPin = async () => {
    try {
      const q = await ctx.call('quick-unlock', 'quick_unlock_status', { vaultId: ctx.state.get('vaultId') });
      pinState.textContent = q?.configured ? `Quick unlock is set up (${q.method ?? 'PIN'}).` : 'No quick unlock is set up.';
      removePin.disabled = !q?.configured;
    } catch (e) { pinState.textContent = ctx.describe(e); }
  };
  const setPin = async () => {
    const args = { pin: takeSecret(pin) };
    try {
      const sent = ctx.call('quick-unlock', 'quick_unlock_setup_pin', args);
      args.pin = '';
      await sent;
      tell('PIN set up');
    } catch (e) { failed(e); }
    refreshPin();
  };
  const removePin = button('Remove quick unlock', async () => {
    try { await ctx.call('quick-unlock', 'quick_unlock_disable', {}); tell('Quick unlock removed'); } catch (e) { failed(e); }
    refreshPin();
  }, { id: 'remove-pin', class: 'danger' });
  const biometric = button('Set up fingerprint or face unlock', async () => {
    try { await ctx.call('quick-unlock', 'quick_unlock_setup_biometric', {}); tell('Biometric unlock set up'); } catch (e) { failed(e); }
    refreshPin();
  }, { id: 'setup-biometric' });
  const saveLabel = button('Save label', async () => {
    try {
      await ctx.call('prefs', 'vault_set_label', { label: label.value });
      ctx.state.set('vaultLabel', label.value);
      tell('Label saved');
    } catch (e) {
      if (ctx.isUnavailable(e)) { labelState.textContent = 'Setting the label is not available in this build.'; saveLabel.disabled = true; label.disabled = true; } else failed(e);
    }
  }, { id: 'save-label' });
  // Whether the label setter exists: an argument of the wrong type is
  // refused before anything is written, so the probe changes nothing.
  ctx.call('prefs', 'vault_set_label', { label: {} }).catch((e) => {
    if (ctx.isUnavailable(e)) { labelState.textContent = 'Setting the label is not available in this build.'; saveLabel.disabled = true; label.disabled = true; }
  });
  hide.addEventListener('change', async () => {
    try {
      const r = await ctx.call('vault-label', 'set_hide_vault_names', { hidden: hide.checked });
      hide.checked = r?.hidden === true;
      tell(hide.checked ? 'Vault names are hidden in the picker' : 'Vault names are shown in the picker');
    } catch (e) { failed(e); }
  });
  const ownerName = el('input', { type: 'text', id: 'share-owner-name', autocomplete: 'name' });
  const sharedState = el('p', { id: 'make-shared-state', class: 'muted', 'aria-live': 'polite' });
  const makeShared = button('Make this vault shared', async () => {
    try {
      const r = await ctx.call('sync', 'sync_start_b2b_migration', { ownerDisplayName: ownerName.value.trim() });
      sharedState.textContent = sharedResultText(r);
      ctx.say(sharedState.textContent);
    } catch (e) { sharedState.textContent = ctx.describe(e); ctx.fail(e); }
  }, { id: 'make-shared' });
  const refresh = async () => {
    label.value = ctx.state.get('vaultLabel') ?? '';
    try { hide.checked = (await ctx.call('vault-label', 'hide_vault_names', {}))?.hidden === true; } catch { /* shown as unchecked */ }
    try {
      const h = await ctx.call('vault-unlock', 'vault_storage_health', {});
      const usage = await ctx.call('diagnostics', 'vault_usage', {}).catch(() => null);
      const slot = await ctx.call('vault-unlock', 'vault_slot_kind', { vaultId: ctx.state.get('vaultId') }).catch(() => null);
      health.textContent = `Storage: ${h?.state ?? 'unknown'}${usage ? ` · ${usage.entries} files, ${Math.round(usage.bytes / 1024)} KB` : ''}${slot ? ` · ${slot}` : ''}`;
    } catch (e) { health.textContent = ctx.describe(e); }
    try {
      const k = await ctx.call('vault-label', 'vault_label_keychain_status', {});
      keychain.textContent = k?.available ? 'Vault names in the picker are sealed with the system keyring.' : 'The system keyring is not available: vault names cannot be shown while the vault is locked.';
    } catch (e) { keychain.textContent = ctx.describe(e); }
    refreshPin();
  };
  refresh();
  return el('div', { class: 'settings-page' },
    el('h3', {}, 'Password'), field('Current password', current), field('New password', next), hint,
    el('div', { class: 'row' }, button('Change password', change, { id: 'change-password', class: 'primary' })),
    el('h3', {}, 'Quick unlock'), pinState, field('New PIN (digits)', pin),
    el('div', { class: 'row' }, button('Set up PIN', setPin, { id: 'setup-pin' }), removePin, biometric),
    el('h3', {}, 'Name'), field('Vault label', label), labelState, el('div', { class: 'row' }, saveLabel),
    el('label', { class: 'check' }, hide, ' Hide vault names in the picker'),
    keychain,
    el('h3', {}, 'Sharing'),
    el('p', { class: 'muted small' }, 'A shared vault can be opened by the people you invite. Your person identity must be unlocked; your name is shown to them.'),
    field('Your name in the vault', ownerName), el('div', { class: 'row' }, makeShared), sharedState,
    el('h3', {}, 'Storage'), health,
    el('div', { class: 'row' }, button('Lock now', () => ctx.lock(), { id: 'settings-lock' }), button('Lock all vaults', () => ctx.lockAll(), { id: 'lock-all' })), out);
}

registerView({ id: 'vault-settings', area: 'settings', label: 'Vault', order: 10, mount });
