// Invites to shared vaults. As the owner of the open vault: invite a person
// by their person code and see to whom the vault's invites went and what
// became of them. As the invited person: the invites waiting on the server,
// accepting one with the owner's person code (the only proof of who the
// owner is), declining one, or joining by invite id and vault account.
// The phrase and the new vault's password leave their fields once sent.
import { registerView } from '../core/registry.js';
import { button, el, field, wipe } from '../core/dom.js';
import { takeSecret } from '../core/secrets.js';

const S = 'sync';

// One line for an invite addressed to this person.
export function inviteLine(invite) {
  return `${invite.vault_account_hash_hex}${invite.claimed ? ' (claimed)' : ''}`;
}

// One line for an invite of the open vault, as its owner sees it.
export function vaultInviteLine(invite) {
  const state = invite.declined ? 'declined' : invite.claimed ? 'accepted' : 'waiting';
  return `${invite.recipient_person_id_hex}: ${state}`;
}

function mount(ctx) {
  const recipient = el('textarea', { id: 'invite-recipient-code', rows: 3, placeholder: 'ZUVO-PERSON-1:...' });
  const label = el('input', { id: 'invite-vault-label', autocomplete: 'off' });
  const sent = el('ul', { id: 'invite-vault-list' });
  const mine = el('ul', { id: 'invite-person-list' });
  const inviteId = el('input', { id: 'invite-id', autocomplete: 'off', placeholder: '32 hex digits' });
  const ownerCode = el('textarea', { id: 'invite-owner-code', rows: 3, placeholder: 'the owner\u2019s person code' });
  const account = el('input', { id: 'invite-account', autocomplete: 'off', placeholder: 'vault account, 32 hex digits' });
  const phrase = el('input', { id: 'invite-phrase', type: 'password', autocomplete: 'off' });
  const password = el('input', { id: 'invite-password', type: 'password', autocomplete: 'new-password' });
  const note = el('p', { id: 'invite-note', 'aria-live': 'polite' });

  const listSent = async () => {
    const list = await ctx.attempt(S, 'sync_list_vault_invites', {});
    if (!Array.isArray(list)) return;
    sent.replaceChildren(...list.map((i) => el('li', { class: 'vault-invite' }, vaultInviteLine(i))));
    if (!list.length) note.textContent = 'This vault has no invites.';
  };
  const listMine = async () => {
    const list = await ctx.attempt(S, 'sync_person_list_invites', {});
    if (!Array.isArray(list)) return;
    mine.replaceChildren(...list.map((i) => el('li', { class: 'person-invite' },
      el('code', {}, inviteLine(i)), ' ',
      button('Choose', () => { inviteId.value = i.invite_id_hex; account.value = i.vault_account_hash_hex; }),
      button('Decline', async () => {
        if ((await ctx.attempt(S, 'sync_person_decline_invite', { inviteIdHex: i.invite_id_hex })) === undefined) return;
        note.textContent = 'The invite is declined.';
        listMine();
      }))));
    if (!list.length) note.textContent = 'No invites are waiting for you.';
  };
  const invite = async () => {
    const args = {
      recipientCode: recipient.value.trim(), vaultLabel: label.value,
      createdAtSecs: Math.floor(Date.now() / 1000),
    };
    const made = await ctx.attempt(S, 'sync_person_create_invite', args);
    if (!made) return;
    note.textContent = `Invited the person with fingerprint ${made.member_fingerprint_hex.slice(0, 16)}\u2026`;
    listSent();
  };
  // Accepting and joining both make the member vault and open it.
  const admit = async (command, args) => {
    args.phrase = takeSecret(phrase);
    args.password = takeSecret(password);
    const joined = await ctx.attempt(S, command, args);
    args.phrase = undefined;
    args.password = undefined;
    wipe(phrase);
    wipe(password);
    if (!joined) return;
    note.textContent = `The shared vault is on this device as ${joined.vault_id} and open.`;
    listMine();
  };

  return el('div', { class: 'sync-invites' },
    el('h3', {}, 'Invite a person into this vault'),
    field('Their person code', recipient),
    field('Vault name for them', label),
    el('div', { class: 'row' },
      button('Send invite', invite, { id: 'invite-send' }),
      button('Invites of this vault', listSent, { id: 'invite-list-vault' })),
    sent,
    el('h3', {}, 'Invites for you'),
    button('List invites', listMine, { id: 'invite-list-mine' }),
    mine,
    field('Invite id', inviteId),
    field('Owner\u2019s person code', ownerCode),
    field('Vault account', account),
    field('Your person phrase', phrase),
    field('Password for the shared vault on this device', password),
    el('div', { class: 'row' },
      button('Accept', () => admit('sync_person_accept_invite',
        { inviteIdHex: inviteId.value.trim(), ownerCode: ownerCode.value.trim() }), { id: 'invite-accept' }),
      button('Join', () => admit('sync_member_join_vault',
        { inviteIdHex: inviteId.value.trim(), vaultAccountHashHex: account.value.trim() }), { id: 'invite-join' })),
    note);
}

registerView({ id: 'sync-invites', area: 'settings', label: 'Shared vault invites', order: 76, mount });
