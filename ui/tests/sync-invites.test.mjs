import assert from 'node:assert/strict';
import { test } from 'node:test';

import { memberFingerprint } from '../src/views/sync-invites.js';

test('a member fingerprint is taken as the roster writes it, and refused otherwise', () => {
  const fp = 'ab'.repeat(32);
  assert.equal(memberFingerprint(fp), fp);
  assert.equal(memberFingerprint(`  ${fp.toUpperCase()}\n`), fp);
  for (const bad of ['', null, undefined, fp.slice(1), `${fp}0`, `${fp.slice(2)}zz`]) assert.equal(memberFingerprint(bad), null);
});
