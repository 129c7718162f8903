import test from 'node:test';
import assert from 'node:assert/strict';
import { suggestedTags, tagErrorText } from '../src/views/tag-suggest.js';

test('a tag reply becomes the tags the note does not have yet', () => {
  const cases = [
    ['baking, sourdough, bread', '', ['baking', 'sourdough', 'bread']],
    [' Baking ,#Sourdough,\nrye flour.', '', ['baking', 'sourdough', 'rye-flour']],
    ['1. travel\n- ferry\n* tides', '', ['travel', 'ferry', 'tides']],
    ['bread, baking, bread', 'Notes #Baking here', ['bread']],
    [', ,\n', '', []],
    ['123, ok!, a/b, ???', '', ['ok', 'a/b']],
    ['node.js, c++ , "quoted tag", (x)', '', ['nodejs', 'c', 'quoted-tag', 'x']],
    ['\u0007o\ufffdk  \u00e9t\u00e9 -', '', ['ok-\u00e9t\u00e9']],
    ['日本, café', '', ['日本', 'café']],
    ['', 'text', []],
  ];
  for (const [reply, note, tags] of cases) assert.deepEqual(suggestedTags(reply, note), tags, reply);
});

test('suggest_tags errors read as sentences', () => {
  assert.match(tagErrorText('NotReady'), /automatic tagging/);
  assert.match(tagErrorText('Deferred'), /busy/);
  assert.match(tagErrorText('RemoteBarred'), /on this device/);
  assert.equal(tagErrorText('SomethingElse'), null);
});
