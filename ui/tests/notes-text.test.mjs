import assert from 'node:assert/strict';
import { test } from 'node:test';

import { describe, sha256Hex, titleOf } from '../www/assets/notes-text.js';

test('titles come from the frontmatter, then the first heading', () => {
  const cases = [
    [{ frontmatter_bytes: 'status: open\ntitle: Plan\n', first_h1_line: '# Other' }, 'Plan'],
    [{ frontmatter_bytes: 'title: "a: b"\r\n', first_h1_line: null }, 'a: b'],
    [{ frontmatter_bytes: 'title:\n', first_h1_line: '# Heading\r' }, 'Heading'],
    [{ frontmatter_bytes: null, first_h1_line: '#Tight' }, 'Tight'],
    [{ frontmatter_bytes: null, first_h1_line: null }, ''],
    [null, ''],
  ];
  for (const [source, want] of cases) assert.equal(titleOf(source), want, JSON.stringify(source));
});

test('error records read as kind and detail', () => {
  assert.equal(describe({ kind: 'NotAvailable' }), 'NotAvailable');
  assert.equal(describe({ kind: 'Io', detail: { io_error_kind: 'NoSpace' } }), 'Io: {"io_error_kind":"NoSpace"}');
  assert.equal(describe('Command plugin:x|y not allowed by ACL'), 'Command plugin:x|y not allowed by ACL');
  assert.equal(describe(new Error('boom')), 'boom');
});

test('base hashes are lower-case SHA-256 of the UTF-8 text', async () => {
  assert.equal(await sha256Hex('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.equal((await sha256Hex('Grüße')).length, 64);
});
