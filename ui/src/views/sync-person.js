// The person identity of this device: where it stands (recorded,
// registered, approved, unlocked), its account number and person code, and
// what signs the active vault's head; making a new person (its phrase shown
// once, then gone from the page), registering it, unlocking and locking it,
// forgetting it; joining this device to a person from another device and
// claiming it once approved; the person's vaults on the server.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el, field, wipe } from '../core/dom.js';
import { takeSecret } from '../core/secrets.js';

const S = 'sync';

const STATES = {
  reserved: 'made on this device, not registered',
  pending: 'registered, waiting for approval on another device',
  enrolled: 'registered and approved',
};

// One line a person reads from sync_person_status.
export function personStatusText(status) {
  if (!status || !status.state) return 'No person identity on this device.';
  const state = STATES[status.state] ?? status.state;
  return `${state}; ${status.identity_unlocked ? 'unlocked' : 'locked'}`;
}

function mount(ctx) {
  const statusLine = el('p', { id: 'person-status', 'aria-live': 'polite' });
  const number = el('code', { id: 'person-account-number' });
  const personId = el('code', { id: 'person-id' });
  const doctor = el('pre', { id: 'person-identity-doctor' });
  const shown = el('div', { id: 'person-new-phrase', hidden: true });
  const phrase = el('input', { id: 'person-phrase', type: 'password', autocomplete: 'off' });
  const joinId = el('input', { id: 'person-join-id', autocomplete: 'off', placeholder: '32 hex digits' });
  const joinServer = el('input', { id: 'person-join-server', type: 'url', placeholder: 'https://sync.example' });
  const joinInvite = el('input', { id: 'person-join-invite', autocomplete: 'off', placeholder: 'optional' });
  const note = el('p', { id: 'person-note', 'aria-live': 'polite' });
  const vaults = el('ul', { id: 'person-vaults' });

  const refresh = async () => {
    const status = await ctx.attempt(S, 'sync_person_status', {});
    statusLine.textContent = personStatusText(status);
    personId.textContent = status?.person_id_hex ?? '';
    number.textContent = (await ctx.attempt(S, 'sync_person_account_number', {})) ?? '';
    const view = await ctx.attempt(S, 'sync_vault_doctor', {});
    doctor.textContent = view ? JSON.stringify(view, null, 2) : '';
  };

  // The new phrase is on screen until the person says it is written down.
  const showOnce = (text) => {
    const words = el('p', { id: 'person-new-phrase-words' }, text);
    shown.replaceChildren(
      el('p', {}, 'Write these 24 words down. They are shown only now and are the only way back to this identity.'),
      words,
      button('I have written it down', () => { words.textContent = ''; shown.hidden = true; }, { id: 'person-phrase-done' }));
    shown.hidden = false;
  };

  const withPhrase = async (command, done) => {
    const args = { phrase: takeSecret(phrase) };
    const result = await ctx.attempt(S, command, args);
    args.phrase = undefined;
    wipe(phrase);
    if (result !== undefined) {
      note.textContent = done(result);
      refresh();
    }
  };

  const create = async () => {
    const made = await ctx.attempt(S, 'sync_person_setup', {});
    if (!made) return;
    showOnce(made.phrase);
    made.phrase = undefined;
    note.textContent = 'A new person identity was made on this device.';
    refresh();
  };
  const join = async () => {
    const args = {
      personIdHex: joinId.value, endpointUrl: joinServer.value.trim(),
      phrase: takeSecret(phrase), inviteCode: joinInvite.value.trim() || null,
    };
    const result = await ctx.attempt(S, 'sync_person_join_device', args);
    args.phrase = undefined;
    wipe(phrase);
    if (!result) return;
    note.textContent = result.approved ? 'This device joined the person.'
      : 'Joined. Approve this device on another device of yours, then claim it here.';
    refresh();
  };
  const claim = async () => {
    const result = await ctx.attempt(S, 'sync_person_claim_device', {});
    if (result) note.textContent = result.approved ? 'This device is approved.' : 'Not approved yet.';
    refresh();
  };
  const lock = async (forget) => {
    if (forget && !(await confirmDialog('Forget the person identity',
      'This device will no longer hold the person identity; only the phrase brings it back.', 'Forget'))) return;
    if ((await ctx.attempt(S, 'sync_person_lock', { forget })) === undefined) return;
    note.textContent = forget ? 'The person identity is forgotten on this device.' : 'The person identity is locked.';
    refresh();
  };
  const listVaults = async () => {
    const list = await ctx.attempt(S, 'sync_person_list_vaults', {});
    if (!Array.isArray(list)) return;
    vaults.replaceChildren(...list.map((v) => el('li', { class: 'person-vault' },
      el('code', {}, v.account_hash_hex), ` ${v.role}, `,
      v.vault_id ? el('span', {}, `on this device as ${v.vault_id}`) : el('span', {}, 'not on this device'))));
    if (!list.length) note.textContent = 'The server lists no vaults of this person.';
  };

  refresh();
  return el('div', { class: 'sync-person' },
    el('h3', {}, 'Person identity'),
    statusLine,
    el('p', {}, 'Person id ', personId),
    el('p', {}, 'Account number ', number),
    el('details', { 'data-developer': 'true' }, el('summary', {}, 'Who signs this vault (the raw record)'), doctor),
    el('div', { class: 'row' },
      button('Make a new person', create, { id: 'person-create' })),
    shown,
    field('Person phrase', phrase),
    el('div', { class: 'row' },
      button('Use this phrase', () => withPhrase('sync_person_setup', () => 'The person identity is open on this device.'),
        { id: 'person-use-phrase' }),
      button('Register with the server', () => withPhrase('sync_person_register',
        (r) => (r.approved ? 'Registered.' : 'Registered; waiting for approval.')), { id: 'person-register' }),
      button('Unlock', () => withPhrase('sync_person_unlock', () => 'Unlocked.'), { id: 'person-unlock' }),
      button('Lock', () => lock(false), { id: 'person-lock' }),
      button('Forget on this device', () => lock(true), { id: 'person-forget' })),
    el('h3', {}, 'Join this device to a person'),
    field('Person id', joinId),
    field('Server address', joinServer),
    field('Invite code', joinInvite),
    el('div', { class: 'row' },
      button('Join', join, { id: 'person-join' }),
      button('Claim after approval', claim, { id: 'person-claim' })),
    el('h3', {}, 'This person\u2019s vaults'),
    button('List and fetch', listVaults, { id: 'person-list-vaults' }),
    vaults,
    note);
}

registerView({ id: 'sync-person', area: 'settings', label: 'Person identity', order: 75, mount });
