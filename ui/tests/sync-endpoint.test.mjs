import assert from 'node:assert/strict';
import { test } from 'node:test';

import { betaTermsText, torStateText } from '../src/views/sync-endpoint.js';

test('the Tor routing line says when remote servers are refused and when the server is exempt', () => {
  assert.equal(torStateText({ enabled: false, state: { kind: 'stopped' }, exempt: false }),
    'Tor routing is off: sync connects directly.');
  assert.match(torStateText({ enabled: true, state: { kind: 'failed' }, exempt: false }), /remote servers are refused/);
  assert.match(torStateText({ enabled: true, state: { kind: 'ready', socksPort: 9150 }, exempt: false }), /ready on port 9150/);
  assert.match(torStateText({ enabled: true, state: { kind: 'failed' }, exempt: true }), /on this machine/);
  assert.equal(torStateText(null), '');
});

test('the beta terms line says whether this device accepted them', () => {
  assert.match(betaTermsText(true), /accepted the sync beta terms/);
  assert.match(betaTermsText(false), /not accepted/);
});
