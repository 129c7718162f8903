import assert from 'node:assert/strict';
import { test } from 'node:test';

import { attachmentFailure, MISSING_HERE } from '../src/views/attachments.js';

test('a listed attachment whose contents are not here says why, other failures keep their own sentence', () => {
  assert.equal(attachmentFailure({ kind: 'NotFound' }), MISSING_HERE);
  assert.match(MISSING_HERE, /joined the vault after that removal/);
  for (const e of [{ kind: 'Corrupt' }, { kind: 'Io' }, { kind: 'Locked' }, undefined, null, 'NotFound']) {
    assert.equal(attachmentFailure(e), null, JSON.stringify(e));
  }
});
