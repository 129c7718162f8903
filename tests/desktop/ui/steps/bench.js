// Timings in the real window: the first paint of a 10,000-note list and the
// opening of a 1 MB note, each beside fetching the same data through the
// command channel alone. Setup (the vault and its notes) is not timed.
// ROUNDS and NOTES come from the caller.
const out = { list: [], listFetch: [], open: [], rendered: [], openFetch: [] };
const PASSWORD = 'benchmark password 1';
await vaultReadyAndUnlocked(PASSWORD);
// The notes, made through the command channel in parallel batches.
const line = 'Lorem ipsum dolor sit amet, [[Note 1]] #tag **bold** _it_ and more words here.\n\n';
const big = `# Big note\n${line.repeat(Math.ceil((1024 * 1024) / line.length)).slice(0, 1024 * 1024 - 12)}`;
const bigId = await ipc('plugin:notes|note_create', { plaintext: big });
for (let i = 0; i < NOTES - 1; i += 50) {
  await Promise.all(Array.from({ length: Math.min(50, NOTES - 1 - i) }, (_, k) => ipc('plugin:notes|note_create', { plaintext: `# Note ${i + k}\nbody ${i + k}` })));
}
// The index learns of the notes made above before anything is timed.
click('#refresh-notes');
await wait(() => /^Indexed \d+ notes$/.test(status()), 'the notes indexed', 900000);
const painted = () => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
for (let r = 0; r < ROUNDS; r++) {
  // The list: from the click that asks for it to the first painted rows.
  const before = Number($('#note-list').dataset.painted);
  let t0 = performance.now();
  click('#refresh-notes');
  await wait(() => Number($('#note-list').dataset.painted) > before && $('#note-count').textContent === `${NOTES} of ${NOTES} notes` && $$('#note-list li').length > 0, 'the list', 120000);
  await painted();
  out.list.push(performance.now() - t0);
  await wait(() => !/^Indexing/.test(status()), 'the index pass done', 120000);
  // The same data through the channel alone, once the list's own work settled.
  await sleep(3000);
  t0 = performance.now();
  const ids = await ipc('plugin:notes|note_list');
  const batches = [];
  for (let i = 0; i < ids.length; i += 100) batches.push(ipc('plugin:notes|note_titles_batch', { ids: ids.slice(i, i + 100) }));
  await Promise.all(batches);
  out.listFetch.push(performance.now() - t0);

  // The 1 MB note: from the click on it to editor and rendered view painted.
  type('#note-filter', 'Note 1');
  click(await wait(() => noteItem('Note 1'), 'a small note'));
  await wait(() => $('#note-title').textContent === 'Note 1', 'the small note');
  type('#note-filter', 'Big note');
  const item = await wait(() => noteItem('Big note'), 'the big note listed');
  // The work the small note started (spelling, panes) settles first.
  await sleep(3000);
  t0 = performance.now();
  const text = await ipc('plugin:notes|note_read', { noteId: bigId });
  out.openFetch.push(performance.now() - t0);
  out.bigLength = text.length;
  t0 = performance.now();
  click(item);
  // Open: the editor shows the note; rendered: the last piece of the
  // rendered view is in.
  await wait(() => $('#note-title').textContent === 'Big note' && $('#editor .cm-line')?.textContent === '# Big note', 'the big note open', 120000);
  await painted();
  out.open.push(performance.now() - t0);
  await wait(() => $('#preview p') && !$('#preview').hasAttribute('aria-busy'), 'the big note rendered', 120000);
  await painted();
  out.rendered.push(performance.now() - t0);
  await sleep(3000);
  type('#note-filter', '');
}
await shot('bench-big-note');
return out;
