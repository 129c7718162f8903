import assert from 'node:assert/strict';
import { test } from 'node:test';

import { removable } from '../src/views/sync-members.js';

test('only the owner is offered the removal, and never of the owner or of themselves', () => {
  const member = { role: 'member', is_self: false };
  assert.equal(removable({ authority: 'owner' }, member), true);
  assert.equal(removable({ authority: 'member' }, member), false);
  assert.equal(removable({ authority: 'owner' }, { role: 'owner', is_self: true }), false);
  assert.equal(removable({ authority: 'owner' }, { role: 'member', is_self: true }), false);
  assert.equal(removable(undefined, member), false);
});
