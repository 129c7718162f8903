import assert from 'node:assert/strict';
import { test } from 'node:test';

import { doctorText, publishedText } from '../src/views/sync-details.js';

test('the published line says what the host reported, and nothing for no answer', () => {
  const cases = [
    [undefined, ''],
    [{ published: false, namespace_hex: null, published_at_ms: null, person_born: false }, 'This vault is not published on the sync server.'],
    [{ published: true, namespace_hex: null, published_at_ms: null, person_born: false }, 'This vault is published on the sync server.'],
    [{ published: true, namespace_hex: 'ab01', published_at_ms: 0, person_born: true },
      'This vault is published on the sync server (namespace ab01) since 1970-01-01T00:00:00.000Z. It belongs to a person identity.'],
  ];
  for (const [state, text] of cases) assert.equal(publishedText(state, (ms) => new Date(ms).toISOString()), text);
});


test('the doctor line names who signs, or why nobody can', () => {
  const cases = [
    [null, 'No vault to diagnose.'],
    [{ generation: 'ZUV8', authority: { state: 'device_key' } },
      "Vault metadata ZUV8. This device signs the vault's shared state with its own bound device key."],
    [{ generation: 'ZUV8', authority: { state: 'person_key' } },
      "Vault metadata ZUV8. This device signs the vault's shared state with the person key."],
    [{ generation: 'ZUV8', authority: { state: 'missing', cause: 'row_unverified' } },
      "Vault metadata ZUV8. Nobody on this device can sign the vault's shared state: this device's binding does not verify."],
    [{ generation: 'ZUV5', authority: { state: 'not_applicable' } }, 'Vault metadata ZUV5. This vault does not sign its shared state.'],
  ];
  for (const [status, text] of cases) assert.equal(doctorText(status), text);
});
