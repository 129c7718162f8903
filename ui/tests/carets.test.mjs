// Others' carets in the editor text: where a frame's positions fall in the
// text held here, and how they move with what is typed here meanwhile.
import test from 'node:test';
import assert from 'node:assert/strict';
import { EditorState } from '@codemirror/state';
import { caretHue, caretPositions, caretSpots, clampPosition, peerCaretExtension, placeCarets } from '../src/core/carets.js';

const codes = (text) => (i) => text.charCodeAt(i);

test('positions stay inside the text and off the middle of a non-BMP character', () => {
  const text = 'a\u{1F600}b';
  const cases = [[-3, 0], [0, 0], [1, 1], [2, 1], [3, 3], [4, 4], [99, 4], [2.7, 1]];
  for (const [pos, want] of cases) assert.equal(clampPosition(pos, text.length, codes(text)), want, `position ${pos}`);
  // Node's own slicing agrees: nothing before the caret ends in half a character.
  for (let p = 0; p <= text.length; p++) {
    const at = clampPosition(p, text.length, codes(text));
    assert.equal(text.slice(0, at), [...text.slice(0, at)].join(''));
    assert.ok(!/[\uD800-\uDBFF]$/.test(text.slice(0, at)));
  }
});

test('each peer with a caret gets a spot, its selection ordered, in position order', () => {
  const text = 'line one\nline two\n';
  const peers = new Map([
    ['q', { label: 'Bo', cursor: 12, selection: { anchor: 15, head: 12 } }],
    ['p', { label: 'Ana', cursor: 3, selection: null }],
    ['r', { label: 'Cy', cursor: null, selection: { anchor: 1, head: 500 } }],
    ['s', { label: 'Di', cursor: null, selection: null }],
  ]);
  const spots = caretSpots(peers, text.length, codes(text));
  assert.deepEqual(spots.map(({ actor, head, from, to }) => ({ actor, head, from, to })), [
    { actor: 'p', head: 3, from: 3, to: 3 },
    { actor: 'q', head: 12, from: 12, to: 15 },
    { actor: 'r', head: text.length, from: 1, to: text.length },
  ]);
  assert.equal(caretHue('p'), caretHue('p'));
  assert.equal(spots[0].label, 'Ana');
});

test('carets move with the typing here until the next frame places them again', () => {
  let state = EditorState.create({ doc: 'abc\ndef\nghi\n', extensions: peerCaretExtension });
  const peers = new Map([['p', { label: 'Ana', cursor: 5, selection: { anchor: 4, head: 7 } }], ['q', { label: 'Bo', cursor: 1 }]]);
  state = state.update(placeCarets(state, peers)).state;
  const at = () => Object.fromEntries(caretPositions(state).map((c) => [c.actor, [c.head, c.from, c.to]]));
  assert.deepEqual(at(), { p: [5, 4, 7], q: [1, 1, 1] });
  // Two characters typed at the start shift both; a line typed after them shifts neither.
  state = state.update({ changes: { from: 0, insert: 'xy' } }).state;
  assert.deepEqual(at(), { p: [7, 6, 9], q: [3, 3, 3] });
  state = state.update({ changes: { from: state.doc.length, insert: 'more\n' } }).state;
  assert.deepEqual(at(), { p: [7, 6, 9], q: [3, 3, 3] });
  // A deletion over a caret leaves it where the deletion began.
  state = state.update({ changes: { from: 2, to: 8 } }).state;
  assert.equal(at().p[0], 2);
  // The next frame, in the peer's coordinates, places it anew; a peer gone is gone.
  state = state.update(placeCarets(state, new Map([['p', { label: 'Ana', cursor: 0 }]]))).state;
  assert.deepEqual(at(), { p: [0, 0, 0] });
  state = state.update(placeCarets(state, new Map())).state;
  assert.deepEqual(caretPositions(state), []);
});
