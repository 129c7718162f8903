import assert from 'node:assert/strict';
import { test } from 'node:test';

import { publishedText } from '../src/views/sync-details.js';

test('the published line says what the host reported, and nothing for no answer', () => {
  const cases = [
    [undefined, ''],
    [{ published: false, namespace_hex: null, published_at_ms: null, person_born: false }, 'This vault is not published on the sync server.'],
    [{ published: true, namespace_hex: null, published_at_ms: null, person_born: false }, 'This vault is published on the sync server.'],
    [{ published: true, namespace_hex: 'ab01', published_at_ms: 0, person_born: true },
      'This vault is published on the sync server (namespace ab01) since 1970-01-01T00:00:00.000Z. It belongs to a person identity.'],
  ];
  for (const [state, text] of cases) assert.equal(publishedText(state), text);
});

