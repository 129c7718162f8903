// The members of the open shared vault: who belongs to it, under the name
// each chose (shown only once its signature is proven), the devices bound
// to each member, and this person's own name, set or withdrawn. The owner
// removes a member from here: the vault's keys change, and the member can
// read nothing written afterwards.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el, field } from '../core/dom.js';
import { count } from '../core/messages.js';

// One line for a member of the roster.
export function memberLine(member) {
  const name = member.name_state === 'verified' && member.display_name ? member.display_name
    : member.name_state === 'unverified' ? '(name not proven)' : '(no name)';
  const role = member.role === 'owner' ? 'owner' : 'member';
  return `${name}: ${role}${member.is_self ? ', you' : ''} \u2013 ${member.fingerprint_hex.slice(0, 16)}`;
}

// Whether this person may remove the roster's `member`: the owner may, of
// any live member but themselves.
export function removable(view, member) {
  return view?.authority === 'owner' && member.role !== 'owner' && !member.is_self;
}

// One line for a bound device.
export function deviceLine(row) {
  const who = row.member_name ?? (row.person_id_hex ? `person ${row.person_id_hex.slice(0, 8)}` : 'unknown person');
  return `${row.device_id_hex.slice(0, 6)}: ${who}${row.is_this_device ? ', this device' : ''}`;
}

// The chosen names, one line each, in the order the host gives them.
export function nameLines(names) {
  if (!names || typeof names !== 'object') return [];
  return Object.entries(names).map(([person, row]) => `${row.name} (person ${person.slice(0, 8)})`);
}

function mount(ctx) {
  const members = el('ul', { id: 'members-list' });
  const devices = el('ul', { id: 'members-devices' });
  const names = el('ul', { id: 'members-names' });
  const mine = el('input', { id: 'members-my-name', autocomplete: 'off', maxlength: 64 });
  const note = el('p', { id: 'members-note', 'aria-live': 'polite' });

  const showNames = (map) => {
    const lines = nameLines(map);
    names.replaceChildren(...lines.map((l) => el('li', { class: 'member-name' }, l)));
    if (!lines.length) note.textContent = 'No member has chosen a name yet.';
  };
  const removeMember = async (m) => {
    const text = `Remove ${memberLine(m)}? Every file of the vault is sealed again under new keys; ` +
      'the member keeps what they had and can read nothing written afterwards.';
    if (!(await confirmDialog('Remove member', text, 'Remove'))) return;
    if ((await ctx.attempt('sync', 'sync_remove_member', { memberFingerprintHex: m.fingerprint_hex })) === undefined)
      return;
    await listMembers();
    note.textContent = 'The member is removed and the vault\u2019s keys have changed.';
  };
  const listMembers = async () => {
    const view = await ctx.attempt('sync', 'sync_list_roster', {});
    if (!view) return;
    members.replaceChildren(...view.members.map((m) => el('li', { class: 'member' }, memberLine(m),
      ...(removable(view, m)
        ? [' ', button('Remove member', () => removeMember(m), { class: 'member-remove', 'data-fingerprint': m.fingerprint_hex })]
        : []))));
    note.textContent = view.members.length ? `You hold this vault as its ${view.authority}.` : 'The roster names no one.';
  };
  const listDevices = async () => {
    const list = await ctx.attempt('device-binding', 'device_bindings_list', {});
    if (!list) return;
    devices.replaceChildren(...list.rows.map((r) => el('li', { class: 'member-device' }, deviceLine(r))));
    if (list.unverified_device_ids.length)
      note.textContent = `${count(list.unverified_device_ids.length, 'bound device')} could not be proven and ${list.unverified_device_ids.length === 1 ? 'is' : 'are'} not shown.`;
  };
  const listNames = async () => {
    const map = await ctx.attempt('member-names', 'member_names_list', {});
    if (map) showNames(map);
  };
  const setName = async () => {
    const map = await ctx.attempt('member-names', 'member_names_set_mine', { name: mine.value });
    if (!map) return;
    showNames(map);
    note.textContent = 'Your name is saved; the other members see it after their next sync.';
  };
  const clearName = async () => {
    const map = await ctx.attempt('member-names', 'member_names_clear_mine', {});
    if (!map) return;
    mine.value = '';
    showNames(map);
    note.textContent = 'Your name is withdrawn.';
  };

  return el('div', { class: 'sync-members' },
    el('h3', {}, 'Members of this vault'),
    el('div', { class: 'row' },
      button('List members', listMembers, { id: 'members-list-roster' }),
      button('Their devices', listDevices, { id: 'members-list-devices' }),
      button('Chosen names', listNames, { id: 'members-list-names' })),
    members,
    devices,
    names,
    el('h3', {}, 'Your name in this vault'),
    field('Name the other members see', mine),
    el('div', { class: 'row' },
      button('Save my name', setName, { id: 'members-set-name' }),
      button('Withdraw my name', clearName, { id: 'members-clear-name' })),
    note);
}

registerView({ id: 'sync-members', area: 'settings', label: 'Members and names', order: 77, mount });
