import assert from 'node:assert/strict';
import { test } from 'node:test';

import { renderHtml } from '../src/core/render.js';

test('raw HTML in a note comes out as text, never as markup', () => {
  const html = renderHtml([
    '<script>window.x = 1</script>',
    '<img src=x onerror="alert(1)">',
    '<iframe src="https://example.com"></iframe>',
    '[click](javascript:alert(1)) [data](data:text/html;base64,PHNjcmlwdD4=)',
    '<a href="javascript:alert(1)">a</a>',
  ].join('\n\n'));
  assert.doesNotMatch(html, /<script|<img|<iframe|<a href="javascript/i);
  assert.doesNotMatch(html, /href="(javascript|data):/i);
  assert.match(html, /&lt;script&gt;/);
});

test('wikilinks, embeds and tasks render with their data', () => {
  const text = '---\ntitle: T\n---\n# Head\n- [ ] open task\n- [x] done task\n\nSee [[Mooring plan#Berths|the plan]] and ![[att:0a1b2c3d]] ![[att:../etc]]';
  const html = renderHtml(text);
  assert.match(html, /<a class="wikilink" href="#" data-target="Mooring plan" data-heading="Berths">the plan<\/a>/);
  assert.match(html, /data-attachment="0a1b2c3d"/);
  assert.doesNotMatch(html, /data-attachment="\.\./);
  // Lines count from the top of the whole note, frontmatter included.
  assert.match(html, /<h1 data-line="3">Head<\/h1>/);
  assert.match(html, /<span class="task-box" data-line="4" data-done="false"><\/span>/);
  assert.match(html, /data-line="5" data-done="true"/);
  const lines = text.split('\n');
  assert.equal(lines[4], '- [ ] open task');
});

test('a long body splits at blank lines outside code, keeping its lines', async () => {
  const { splitBlocks } = await import('../src/core/render.js');
  const body = ['a'.repeat(30), '', '```', 'x'.repeat(30), '', 'y', '```', '', 'b'.repeat(30), '', 'c'].join('\n');
  const blocks = splitBlocks(body, 1);
  assert.equal(blocks.map((p) => p.text).join('\n'), body);
  // No piece ends inside the code block, and each knows its first line.
  for (const p of blocks) assert.equal((p.text.match(/```/g) ?? []).length % 2, 0, p.text);
  for (const p of blocks) assert.equal(body.split('\n')[p.line], p.text.split('\n')[0]);
  assert.ok(blocks.length >= 3);
});

test('other embeds are left for the page to resolve, their target as escaped data', () => {
  const html = renderHtml('![[Mooring plan#Berths|the berths]] ![[chart.png]] ![["><img src=x onerror=alert(1)>]]');
  assert.match(html, /<span class="embed" data-embed="Mooring plan" data-heading="Berths" data-alt="the berths"><\/span>/);
  assert.match(html, /<span class="embed" data-embed="chart.png" data-alt=""><\/span>/);
  assert.doesNotMatch(html, /<img/);
  assert.match(html, /data-embed="&quot;&gt;&lt;img src=x onerror=alert\(1\)&gt;"/);
});

test('tags render as tags where they stand alone, not inside words, links or code', () => {
  const cases = [
    ['sail #boats today', ['boats']],
    ['#first word and #area/sub-part.', ['first', 'area/sub-part']],
    ['#dangling- and #trail/', ['dangling', 'trail']],
    ['mid#word and #1 and # alone', []],
    ['`#code` and [#link](#x) and [[Note#Heading]]', []],
    ['# Heading is no tag', []],
  ];
  for (const [text, tags] of cases) {
    const found = [...renderHtml(text).matchAll(/<span class="tag" data-tag="([^"]*)">#([^<]*)<\/span>/g)];
    assert.deepEqual(found.map((m) => m[1]), tags, text);
    for (const m of found) assert.equal(m[1], m[2], text);
  }
});
