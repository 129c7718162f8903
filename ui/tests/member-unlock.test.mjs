import assert from 'node:assert/strict';
import { test } from 'node:test';

import { memberCredentialText } from '../src/views/sync-member-unlock.js';

test('the member credential line names what opens the vault, and nothing for anything else', () => {
  assert.match(memberCredentialText('pin'), /member PIN/);
  assert.match(memberCredentialText('password'), /member password/);
  assert.match(memberCredentialText('biometric'), /fingerprint or face/);
  for (const none of [null, undefined, 'Password', ''])
    assert.equal(memberCredentialText(none), 'No member credential is set for this vault on this device.');
});
