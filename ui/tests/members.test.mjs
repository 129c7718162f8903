import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deviceLine, memberLine, nameLines } from '../src/views/sync-members.js';

const fp = 'ab'.repeat(32);

test('a member shows a name only when it is proven', () => {
  const cases = [
    [{ name_state: 'verified', display_name: 'Mira', role: 'member', is_self: false }, /^Mira: member \u2013 abab/],
    [{ name_state: 'unverified', display_name: '', role: 'member', is_self: false }, /^\(name not proven\): member/],
    [{ name_state: 'absent', display_name: '', role: 'owner', is_self: true }, /^\(no name\): owner, you/],
    // A name the host left beside a state other than verified is not shown.
    [{ name_state: 'unverified', display_name: 'Mallory', role: 'member', is_self: false }, /^\(name not proven\)/],
  ];
  for (const [member, line] of cases) assert.match(memberLine({ fingerprint_hex: fp, ...member }), line);
});

test('a device shows its member, else its person, else nobody', () => {
  const id = 'a1b2c3'.padEnd(32, '0');
  assert.equal(deviceLine({ device_id_hex: id, member_name: 'Mira', person_id_hex: 'cd'.repeat(16), is_this_device: true }),
    'a1b2c3: Mira, this device');
  assert.equal(deviceLine({ device_id_hex: id, member_name: null, person_id_hex: 'cd'.repeat(16), is_this_device: false }),
    'a1b2c3: person cdcdcdcd');
  assert.equal(deviceLine({ device_id_hex: id, member_name: null, person_id_hex: null, is_this_device: false }),
    'a1b2c3: unknown person');
});

test('the chosen names are listed in the host\u2019s order; anything else lists none', () => {
  const names = { ['01'.repeat(16)]: { name: 'Mira' }, ['02'.repeat(16)]: { name: 'Rui' } };
  assert.deepEqual(nameLines(names), ['Mira (person 01010101)', 'Rui (person 02020202)']);
  for (const none of [{}, null, undefined, 'x']) assert.deepEqual(nameLines(none), []);
});
