// The locked screen: the vault picker with labels, icons and status, unlock
// by password or by PIN, creation in two steps, recovery by phrase, and
// deletion behind a typed confirmation. Every secret is taken out of its
// field before the command that needs it is sent.
import { registerView } from '../core/registry.js';
import { showDateTime } from '../core/dates.js';
import { button, confirmDialog, el, field, modal, wipe } from '../core/dom.js';
import { confirmWords, pickConfirmPositions, strengthHint, takeSecret } from '../core/secrets.js';
import { vaultDisplayName } from '../core/text.js';

const REKEYED = 'This vault was re-keyed on another device and is locked: unlock it with its password to go on syncing.';
// The error a lock's cause stands for, said as the failed command's would be.
const LOCK_ERRORS = { vault_meta_changed: 'VaultMetaChangedExternally', vault_meta_invalid: 'InvalidVaultMeta' };

function whenText(ms) {
  if (typeof ms !== 'number') return 'never unlocked';
  return `last unlocked ${showDateTime(ms)}`;
}

function mount(ctx) {
  const list = el('ul', { id: 'vault-list', class: 'vault-list', role: 'listbox', 'aria-label': 'Vaults' });
  const password = el('input', { id: 'password', type: 'password', autocomplete: 'current-password' });
  const pin = el('input', { id: 'pin', type: 'password', inputmode: 'numeric', autocomplete: 'off' });
  const pinRow = el('div', { id: 'pin-unlock', class: 'row', hidden: true }, field('PIN', pin),
    button('Unlock with PIN', () => unlockPin(), { id: 'unlock-pin' }));
  const bioRow = el('div', { class: 'row', hidden: true, id: 'biometric-unlock' },
    button('Unlock with fingerprint or face', () => unlockBy('quick-unlock', 'quick_unlock_with_biometric', { vaultId: selected }, 'none', 'Unlocked'), { id: 'unlock-biometric' }));
  const personPhrase = el('input', { id: 'person-phrase', type: 'password', autocomplete: 'off' });
  const personRow = el('div', { id: 'person-unlock', class: 'row', hidden: true }, field('Account phrase', personPhrase),
    button('Unlock with the account phrase', () => unlockPerson(), { id: 'unlock-person' }));
  const selectedName = el('p', { id: 'selected-vault', class: 'muted' });
  let vaults = [];
  let selected = null;
  let hidden = false;

  const mark = () => {
    for (const li of list.children) {
      const on = li.dataset.id === selected;
      li.classList.toggle('selected', on);
      li.setAttribute('aria-selected', String(on));
    }
    const v = vaults.find((x) => x.id === selected);
    selectedName.textContent = v ? `Selected: ${vaultDisplayName(v, hidden)}` : vaults.length ? 'Choose a vault' : 'No vault yet: create one below';
  };
  const select = async (id) => {
    selected = id;
    ctx.state.set('selectedVaultId', id);
    mark();
    pinRow.hidden = true;
    bioRow.hidden = true;
    personRow.hidden = true;
    if (!id) return;
    // A vault wrapped for a person account opens with that account's phrase.
    ctx.call('vault-unlock', 'vault_is_person_wrapped', { vaultId: id }).then((w) => { if (selected === id) personRow.hidden = w !== true; }, () => {});
    try {
      const q = await ctx.call('quick-unlock', 'quick_unlock_status', { vaultId: id });
      pinRow.hidden = !(q?.configured && q.method !== 'biometric');
      bioRow.hidden = !(q?.configured && q.method === 'biometric');
    } catch { /* no quick unlock for this vault */ }
  };
  const refresh = async () => {
    pinRow.hidden = true;
    try {
      try { hidden = (await ctx.call('vault-label', 'hide_vault_names', {}))?.hidden === true; } catch { hidden = false; }
      vaults = (await ctx.call('vault-unlock', 'vault_list')) ?? [];
      list.replaceChildren(...vaults.map((v) => {
        const state = v.status?.kind && v.status.kind !== 'Exists' ? v.status.kind : '';
        const item = el('li', { 'data-id': v.id, tabindex: '0', role: 'option', 'aria-selected': 'false' },
          el('span', { class: 'vault-icon', 'aria-hidden': 'true' }, v.icon || '◆'),
          el('span', { class: 'vault-label' }, vaultDisplayName(v, hidden)),
          el('span', { class: 'muted' }, state ? ` ${state}` : ` ${whenText(v.last_unlock)}`),
          v.published ? el('span', { class: 'badge' }, 'synced') : null);
        item.addEventListener('click', () => select(v.id));
        item.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); select(v.id); password.focus(); } });
        return item;
      }));
      if (!vaults.some((v) => v.id === selected)) selected = vaults.length === 1 ? vaults[0].id : null;
      // No vault yet: only making or restoring one is offered.
      unlockPart.hidden = vaults.length === 0;
      ctx.state.set('vaultCount', vaults.length);
      if (!vaults.length) openCreation();
      await select(selected);
      // No vault listed: the default vault's own state says whether damaged
      // files stand where one was.
      if (!vaults.length) {
        const status = await ctx.call('vault-unlock', 'vault_status').catch(() => null);
        if (status?.kind === 'Corrupted') selectedName.textContent = 'A vault is here but its files cannot be read; a new one can be created below';
      }
    } catch (e) { ctx.fail(e); }
  };
  ctx.refreshVaults = refresh;

  // Re-keys met elsewhere while this window runs (see the listener below).
  let rekeys = 0;
  // `rekeysBefore`: the count when the unlock was sent. A re-key lock whose
  // event came in meanwhile has put the locked screen and its sentence up;
  // the unlock's answer then opens nothing unless the host says the vault
  // is still open.
  const unlocked = async (how, rekeysBefore = rekeys) => {
    const id = await ctx.call('vault-unlock', 'vault_active_id').catch(() => selected);
    if (rekeys !== rekeysBefore && !(await ctx.call('vault-unlock', 'vault_is_unlocked', {}).catch(() => false))) return;
    const v = vaults.find((x) => x.id === id);
    ctx.state.set('vaultId', id);
    ctx.state.set('vaultLabel', v ? vaultDisplayName(v, hidden) : '');
    ctx.state.set('unlocked', true);
    if (how) ctx.say(how);
  };
  // Sends an unlock whose secret was taken out of its field; the argument
  // object's copy is dropped as soon as the call is on its way.
  const unlockBy = async (plugin, command, args, key, how) => {
    try {
      ctx.say('Unlocking…');
      const before = rekeys;
      const sent = ctx.call(plugin, command, args);
      args[key] = '';
      await sent;
      await unlocked(how, before);
    } catch (e) { ctx.fail(e); }
  };
  const unlock = () => {
    const args = { password: takeSecret(password) };
    if (selected) args.vaultId = selected;
    return unlockBy('vault-unlock', 'unlock', args, 'password', 'Unlocked');
  };
  const unlockPin = () => unlockBy('quick-unlock', 'quick_unlock_with_pin', { pin: takeSecret(pin), vaultId: selected }, 'pin', 'Unlocked with PIN');
  const unlockPerson = () => unlockBy('vault-unlock', 'unlock_with_person_phrase', { phrase: takeSecret(personPhrase), vaultId: selected }, 'phrase', 'Unlocked');
  ctx.refreshUnlocked = async () => {
    try {
      if (await ctx.call('vault-unlock', 'vault_is_unlocked')) await unlocked('');
    } catch (e) { ctx.fail(e); }
  };
  // Every unlocked vault, one lock at a time (each lock ends the focused one).
  ctx.lockAll = async () => {
    await ctx.save?.();
    try {
      for (let i = 0; i < 64 && (await ctx.call('vault-unlock', 'vault_is_unlocked', {})); i++) await ctx.call('vault-unlock', 'lock', {});
    } catch (e) { ctx.fail(e); }
    ctx.state.set('unlocked', false);
    ctx.state.set('vaultId', null);
    ctx.say('All vaults locked');
  };
  ctx.lock = async () => {
    try {
      // An edit not yet saved is saved first, not dropped with the keys.
      await ctx.save?.();
      await ctx.call('vault-unlock', 'lock', {});
      ctx.state.set('unlocked', false);
      ctx.state.set('vaultId', null);
      ctx.say('Locked');
      await refresh();
      password.focus();
    } catch (e) { ctx.fail(e); }
  };

  // A re-key made on another device: the host locked the vault so that the
  // next unlock opens it under the new keys.
  ctx.listen('sync://vault-rekeyed', async () => {
    rekeys += 1;
    ctx.state.set('unlocked', false);
    ctx.state.set('vaultId', null);
    await refresh();
    ctx.say(REKEYED);
    password.focus();
  });
  // A lock that left no vault open ended the page's process, and the host
  // loaded this page anew with the lock's cause: it says what the page
  // before it would have said.
  const afterLock = (cause) => {
    if (cause === 'rekeyed_elsewhere') {
      ctx.say(REKEYED);
      password.focus();
    } else if (cause === 'vault_deleted') ctx.say('Vault deleted');
    else if (LOCK_ERRORS[cause]) ctx.fail({ kind: LOCK_ERRORS[cause] });
  };

  const remove = async () => {
    const v = vaults.find((x) => x.id === selected);
    if (!v) return ctx.say('Choose the vault to delete first');
    const name = vaultDisplayName(v, false);
    const typed = await modal('Delete vault', (close) => {
      const input = el('input', { type: 'text', id: 'delete-confirm', autocomplete: 'off' });
      const ok = button('Delete for ever', () => close(input.value), { class: 'danger', id: 'delete-vault-confirm', disabled: true });
      input.addEventListener('input', () => { ok.disabled = input.value !== 'delete'; });
      return el('div', {}, el('p', {}, `This deletes “${name}” and every note, attachment and snapshot in it from this device. It cannot be undone.`),
        field('Type “delete” to confirm', input), el('div', { class: 'row' }, ok, button('Cancel', () => close(undefined))));
    });
    if (typed !== 'delete') return;
    try {
      await ctx.call('vault-delete', 'vault_delete', { vaultId: v.id });
      ctx.say('Vault deleted');
      await refresh();
    } catch (e) { ctx.fail(e); }
  };

  const toggleHidden = async () => {
    try {
      const r = await ctx.call('vault-label', 'set_hide_vault_names', { hidden: !hidden });
      hidden = r?.hidden === true;
      hideBox.checked = hidden;
      await refresh();
    } catch (e) { ctx.fail(e); }
  };
  const hideBox = el('input', { type: 'checkbox', id: 'hide-names', onchange: toggleHidden });

  password.addEventListener('keydown', (e) => { if (e.key === 'Enter') unlock(); });
  pin.addEventListener('keydown', (e) => { if (e.key === 'Enter') unlockPin(); });

  const unlockPart = el('div', { id: 'unlock-part' },
    el('div', { class: 'row' }, field('Password', password), button('Unlock', unlock, { id: 'unlock', class: 'primary' })),
    pinRow, bioRow, personRow,
    el('div', { class: 'row small' },
      button('Recover with phrase…', () => recover(ctx, vaults, selected, refresh), { id: 'recover' }),
      button('Delete vault…', remove, { id: 'delete-vault', class: 'danger' }),
      el('label', { class: 'check' }, hideBox, ' Hide vault names')));
  const made = creation(ctx, refresh, (id) => { selected = id; });
  const openCreation = () => { made.open = true; };
  const lockedBy = window.__ZUVO_LOCKED_BY__;
  refresh().then(() => {
    hideBox.checked = hidden;
    afterLock(lockedBy);
  });
  ctx.state.watch('unlocked', (on) => { if (!on) refresh(); });
  return el('div', { class: 'vault-picker' },
    el('h2', {}, 'Vaults'), list, selectedName, unlockPart,
    el('div', { class: 'row small' }, button('Refresh', refresh, { id: 'refresh-vaults' })),
    made);
}

// Creation in two steps: the password, then the recovery phrase shown once
// and a few of its words typed back before the vault is committed.
function creation(ctx, refresh, choose) {
  const name = el('input', { id: 'new-vault-name', type: 'text', autocomplete: 'off', placeholder: 'e.g. Journal' });
  const newPassword = el('input', { id: 'new-password', type: 'password', autocomplete: 'new-password' });
  const again = el('input', { id: 'new-password-again', type: 'password', autocomplete: 'new-password' });
  const hint = el('span', { id: 'strength', class: 'muted', 'aria-live': 'polite' });
  const box = el('div', { id: 'creation', hidden: true });
  let ticket = null;
  newPassword.addEventListener('input', () => {
    const h = strengthHint(newPassword.value);
    hint.textContent = h.text;
    hint.dataset.score = String(h.score);
  });
  for (const input of [name, newPassword, again]) input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); begin(); } });
  const forget = () => {
    if (ticket?.phrase) ticket.phrase.fill('');
    ticket = null;
    box.replaceChildren();
    box.hidden = true;
  };
  const begin = async () => {
    if (newPassword.value !== again.value) {
      wipe(again);
      return ctx.say('The two passwords differ', 'error');
    }
    const args = { password: takeSecret(newPassword) };
    wipe(again);
    hint.textContent = '';
    try {
      const sent = ctx.call('vault-creation', 'begin', args);
      args.password = '';
      ticket = await sent;
      showPhrase();
    } catch (e) { ctx.fail(e); }
  };
  const showPhrase = () => {
    box.hidden = false;
    const words = Array.isArray(ticket.phrase) ? ticket.phrase : [];
    box.replaceChildren(
      el('p', {}, 'Account number: ', el('strong', { id: 'account-number' }, String(ticket.account_number ?? ''))),
      words.length ? el('p', {}, 'Write down this recovery phrase now. It is shown only this once; it is the only way back in if the password is lost.') : null,
      words.length ? el('ol', { id: 'phrase', class: 'phrase' }, ...words.map((w) => el('li', {}, w))) : null,
      words.length ? el('div', { class: 'row small' }, button('Save to a file…', () => savePhrase(words), { id: 'phrase-save' }),
        button('Copy', () => copyPhrase(words), { id: 'phrase-copy', title: 'The clipboard is cleared again after a minute' })) : null,
      el('div', { class: 'row' }, button('I have written it down', () => (words.length ? askWords(words) : commit()), { id: 'phrase-written', class: 'primary' }),
        button('Cancel', cancel, { id: 'cancel-vault' })));
  };
  // The phrase written to a file the person chooses (outside the vaults),
  // or put on the clipboard and taken off it again after a minute.
  const savePhrase = async (words) => {
    try {
      const path = await ctx.call('dialog', 'save', { defaultPath: 'zuvo-recovery-phrase.txt' });
      if (!path) return;
      await ctx.call('secret-export', 'save_secret_text', { path: String(path), contents: `${words.join(' ')}\n` });
      ctx.say('Phrase saved; keep the file somewhere safe, away from this device');
    } catch (e) { ctx.fail(e); }
  };
  const copyPhrase = async (words) => {
    const value = words.join(' ');
    try {
      await ctx.call('clipboard-manager', 'write_text', { text: value });
      ctx.say('Phrase copied; the clipboard is cleared in a minute');
      setTimeout(() => ctx.call('secret-export', 'clipboard_clear_if_matches', { value }).catch(() => {}), 60000);
    } catch (e) { ctx.fail(e); }
  };
  const askWords = (words) => {
    const positions = pickConfirmPositions(words.length, 3);
    const inputs = positions.map((p) => el('input', { type: 'text', autocomplete: 'off', 'data-word': String(p + 1), class: 'confirm-word' }));
    const go = () => {
      const answers = inputs.map((i) => i.value);
      wipe(...inputs);
      if (!confirmWords(words, positions, answers)) {
        ctx.say('Those words do not match the phrase; look at it again', 'error');
        return showPhrase();
      }
      commit();
    };
    inputs.at(-1)?.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(); });
    box.replaceChildren(el('p', {}, 'Type these words of the phrase to show it is written down:'),
      ...positions.map((p, i) => field(`Word ${p + 1}`, inputs[i])),
      el('div', { class: 'row' }, button('Create the vault', go, { id: 'commit-vault', class: 'primary' }),
        button('Show the phrase again', showPhrase), button('Cancel', cancel, { id: 'cancel-vault' })));
    inputs[0]?.focus();
  };
  const commit = async () => {
    if (!ticket) return;
    try {
      // The name goes with the vault's first files, so it is listed at once.
      const label = name.value.trim();
      const id = await ctx.call('vault-creation', 'commit', { sessionToken: ticket.session_token, ...(label ? { label } : {}) });
      forget();
      details.open = false;
      choose(typeof id === 'string' ? id : null);
      name.value = '';
      ctx.say('Vault created; unlock it with its password');
      await refresh();
    } catch (e) { ctx.fail(e); }
  };
  const cancel = async () => {
    if (!ticket) return;
    const sessionToken = ticket.session_token;
    forget();
    try { await ctx.call('vault-creation', 'cancel', { sessionToken }); ctx.say('Creation cancelled'); } catch (e) { ctx.fail(e); }
  };
  const details = el('details', { class: 'create', id: 'new-vault' }, el('summary', {}, 'New vault'),
    field('Name of the vault', name),
    field('Password (12 or more characters)', newPassword), hint, field('Password again', again),
    el('div', { class: 'row' }, button('Continue', begin, { id: 'begin-vault', class: 'primary' })), box);
  return details;
}

// Recovery: the vault (chosen, or found by its account number), its phrase,
// then a new password.
async function recover(ctx, vaults, selected, refresh) {
  await modal('Recover a vault', (close) => {
    const account = el('input', { type: 'text', id: 'recover-account', autocomplete: 'off' });
    const phrase = el('textarea', { id: 'recover-phrase', rows: 3, autocomplete: 'off', spellcheck: 'false' });
    const fresh = el('input', { type: 'password', id: 'recover-password', autocomplete: 'new-password' });
    const out = el('p', { class: 'muted', role: 'status' });
    let vaultId = selected;
    const go = async () => {
      try {
        if (account.value.trim()) {
          vaultId = await ctx.call('vault-recover', 'resolve_vault_by_account_number', { accountNumber: account.value.trim() });
        }
        if (!vaultId) { out.textContent = 'Choose a vault or give its account number'; return; }
        const words = { vaultId, phrase: takeSecret(phrase).trim().split(/\s+/).join(' ') };
        const p1 = ctx.call('vault-recover', 'recover_with_phrase', words);
        words.phrase = '';
        await p1;
        const args = { vaultId, newPassword: takeSecret(fresh) };
        const p2 = ctx.call('vault-recover', 'complete_recovery', args);
        args.newPassword = '';
        await p2;
        close(true);
        ctx.say('Recovered: the vault is open under its new password');
        await ctx.refreshUnlocked();
      } catch (e) {
        wipe(phrase, fresh);
        out.textContent = ctx.describe(e);
      }
    };
    for (const input of [account, fresh]) input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); go(); } });
    const chosen = vaults.find((v) => v.id === selected);
    return el('div', {}, el('p', {}, chosen ? `Vault: ${chosen.label ?? chosen.id}` : 'Give the account number of the vault.'),
      field('Account number (when no vault is chosen)', account), field('Recovery phrase', phrase),
      field('New password', fresh), out,
      el('div', { class: 'row' }, button('Recover', go, { id: 'recover-go', class: 'primary' }), button('Cancel', () => { wipe(phrase, fresh); close(false); })));
  });
  await refresh();
}

registerView({ id: 'vaults', area: 'vaults', label: 'Vaults', order: 10, mount });
