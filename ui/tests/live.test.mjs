// The editor's co-editing helpers: remote splices in UTF-16 units, the one
// change that adopts a merged text, and the peers' carets.
import test from 'node:test';
import assert from 'node:assert/strict';
import { applySplices, diffChange, identityLabel, peerLines, renamePeer, spliceChanges, syncsLive, updatePeers } from '../src/core/live.js';

test('splices over one old text apply in any order, non-BMP characters counting two units', () => {
  const old = 'a\u{1F600}b\nline\n';
  const splices = [{ from: 10, to: 10, insert: 'x\n' }, { from: 3, to: 4, insert: 'B' }];
  assert.equal(applySplices(old, splices), 'a\u{1F600}B\nline\nx\n');
  assert.deepEqual(spliceChanges(splices).map((c) => c.from), [3, 10]);
});

test('a merged text is adopted as one change keeping the shared head and tail', () => {
  assert.equal(diffChange('same', 'same'), null);
  const a = 'one\ntwo\nthree\n', b = 'one\ntwo and more\nthree\n';
  const c = diffChange(a, b);
  assert.deepEqual(c, { from: 7, to: 7, insert: ' and more' });
  assert.equal(applySplices(a, [c]), b);
});

test('peers come and go by their frames, for the open note only', () => {
  let peers = updatePeers(new Map(), { noteId: 'n', actorId: 'p', label: 'Ana', cursor: 5, selection: null, frameType: 'presence' }, 'n');
  peers = updatePeers(peers, { noteId: 'other', actorId: 'q', label: 'Bo', cursor: 1, frameType: 'presence' }, 'n');
  assert.deepEqual(peerLines(peers, 'ab\ncd\nef'), [{ actor: 'p', text: 'Ana: line 2' }]);
  peers = updatePeers(peers, { noteId: 'n', actorId: 'p', frameType: 'leave' }, 'n');
  assert.equal(peers.size, 0);
  assert.equal(syncsLive({ state: 'idle' }), true);
  assert.equal(syncsLive({ state: 'not_enrolled' }), false);
});

test('a peer without a label is shown by the identity resolved for its actor', () => {
  assert.equal(identityLabel({ kind: 'Person', name: 'Ana' }), 'Ana');
  assert.equal(identityLabel({ kind: 'Device', name: 'Laptop', code: 'a1b2c3' }), 'Laptop');
  assert.equal(identityLabel({ kind: 'Device', name: null, code: 'a1b2c3' }), 'Device a1b2c3');
  assert.equal(identityLabel({ kind: 'Unknown' }), '');
  const frame = { noteId: 'n', actorId: 'p', label: null, cursor: 1, frameType: 'presence' };
  let peers = updatePeers(new Map(), frame, 'n');
  assert.equal(peers.get('p').label, 'Someone');
  peers = renamePeer(peers, 'p', 'Device a1b2c3');
  assert.equal(peers.get('p').label, 'Device a1b2c3');
  // Later frames keep the resolved name; a label of the peer's own wins.
  const names = new Map([['p', 'Device a1b2c3']]);
  assert.equal(updatePeers(peers, frame, 'n', names).get('p').label, 'Device a1b2c3');
  assert.equal(updatePeers(peers, { ...frame, label: 'Bo' }, 'n', names).get('p').label, 'Bo');
  assert.equal(renamePeer(updatePeers(peers, { ...frame, label: 'Bo' }, 'n'), 'p', 'Ana').get('p').label, 'Bo');
});
