import assert from 'node:assert/strict';
import { test } from 'node:test';

import { completeTitles, parseTags, parseWikilinks, resolveLink } from '../src/core/links.js';

const notes = [
  { id: '0190a000-0000-7000-8000-000000000005', title: 'Harbour log', folder: 'Ships' },
  { id: '0190a000-0000-7000-8000-000000000002', title: 'Harbour log', folder: 'Old' },
  { id: '0190a000-0000-7000-8000-000000000003', title: 'Mooring plan', folder: '' },
  { id: '0190a000-0000-7000-8000-000000000004', title: 'Plan B', folder: '' },
];

test('wikilinks parse with headings, aliases and embeds', () => {
  const links = parseWikilinks('See [[Mooring plan#Berths|the plan]], ![[att:abc123]] and [[ Plan B ]]; not [[]] or [[a\nb]].');
  assert.deepEqual(links.map(({ embed, target, heading, alias }) => ({ embed, target, heading, alias })), [
    { embed: false, target: 'Mooring plan', heading: 'Berths', alias: 'the plan' },
    { embed: true, target: 'att:abc123', heading: null, alias: null },
    { embed: false, target: 'Plan B', heading: null, alias: null },
  ]);
});

test('links resolve by id, title without case, or folder path', () => {
  const cases = [
    ['mooring PLAN', '0190a000-0000-7000-8000-000000000003'],
    ['0190a000-0000-7000-8000-000000000004', '0190a000-0000-7000-8000-000000000004'],
    // Two notes of one title: the older keeps the link.
    ['Harbour log', '0190a000-0000-7000-8000-000000000002'],
    ['Ships/Harbour log', '0190a000-0000-7000-8000-000000000005'],
    ['Plan B.md', '0190a000-0000-7000-8000-000000000004'],
    ['Nowhere', null],
    ['  ', null],
  ];
  for (const [target, id] of cases) assert.equal(resolveLink(target, notes)?.id ?? null, id, target);
});

test('completion puts prefix matches before inner matches', () => {
  assert.deepEqual(completeTitles('pl', notes).map((n) => n.title), ['Plan B', 'Mooring plan']);
  assert.equal(completeTitles('', notes, 2).length, 2);
});

test('tags are found outside code and headings', () => {
  assert.deepEqual(parseTags('# Heading\nA #harbour note with #ships/cargo and `#code`, not in a#word or #123.').sort(), ['harbour', 'ships/cargo']);
});

test('a rename repoints links and embeds, keeping headings and aliases', async () => {
  const { relinkText } = await import('../src/core/links.js');
  const text = 'See [[Harbour log]], [[harbour LOG#Tides|the tides]], ![[Harbour log]] and [[Harbour logbook]] `[[x]]`.';
  assert.equal(relinkText(text, 'Harbour log', 'Port diary'),
    'See [[Port diary]], [[Port diary#Tides|the tides]], ![[Port diary]] and [[Harbour logbook]] `[[x]]`.');
  assert.equal(relinkText('no links', 'a', 'b'), 'no links');
});

test('an embed names an attachment by id or file name, else a note', async () => {
  const { resolveEmbed } = await import('../src/core/links.js');
  const id = (n) => n.repeat(64).slice(0, 64);
  const attachments = [
    { id: id('b'), filename: 'chart.png', folder: 'Charts' },
    { id: id('a'), filename: 'Chart.PNG', folder: '' },
    { id: id('c'), filename: 'tides.mp3', folder: 'Audio' },
    { id: id('d'), filename: 'harbour.webp', folder: 'Photos' },
    { id: id('e'), filename: 'harbour.txt', folder: '' },
  ];
  const withReport = [...notes, { id: '0190a000-0000-7000-8000-000000000009', title: 'report.pdf', folder: '' }];
  const cases = [
    [`att:${id('C')}`, { kind: 'attachment', id: id('c') }],
    ['att:../../etc/passwd', null],
    // One file name in two folders: the smaller id, whatever the case.
    ['chart.png', { kind: 'attachment', id: id('a') }],
    ['Charts/chart.png', { kind: 'attachment', id: id('b') }],
    ['Audio/tides.mp3', { kind: 'attachment', id: id('c') }],
    // A picture stored under another format is found by the rest of its name; other files are not.
    ['harbour.png', { kind: 'attachment', id: id('d') }],
    ['Photos/harbour.JPG', { kind: 'attachment', id: id('d') }],
    ['tides.wav', null],
    // A note by title, by path, or with its ".md"; a file name no attachment has falls back to a note of that title.
    ['mooring plan', { kind: 'note', id: '0190a000-0000-7000-8000-000000000003', title: 'Mooring plan' }],
    ['Ships/Harbour log', { kind: 'note', id: '0190a000-0000-7000-8000-000000000005', title: 'Harbour log' }],
    ['Plan B.md', { kind: 'note', id: '0190a000-0000-7000-8000-000000000004', title: 'Plan B' }],
    ['report.pdf', { kind: 'note', id: '0190a000-0000-7000-8000-000000000009', title: 'report.pdf' }],
    ['missing.png', null],
    ['Nowhere', null],
  ];
  for (const [target, want] of cases) assert.deepEqual(resolveEmbed(target, withReport, attachments), want, target);
});
