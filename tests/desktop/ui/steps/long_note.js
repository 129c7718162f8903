// Typing into a long note and a short one with real key presses (xdotool),
// the rendered view beside the editor. MODE picks the run:
//   "latency": TEXT typed at 40 keys a second into each of NOTES in turn,
//              ROUNDS times, then saved (Ctrl+S), then typed again with
//              Ctrl+S pressed SAVES times along the way;
//              for each key, the time from its keydown to the first frame
//              after the editor showed it (the page's own clocks), the
//              page's named measures of the work done meanwhile, and the
//              wall-clock span of each lone save (from its Ctrl+S until a
//              second after it ended) with an idle second after it;
//   "whole":   TEXT typed quickly into the first of NOTES, then a pause that
//              saves by itself; answers what the page and the store hold.
const editorTail = () => $$('#editor .cm-line').map((l) => l.textContent).join('\n');
const unlock = async () => {
  await wait(() => $$('#vault-list li').length === 1, 'the vault listed');
  $('#password').focus();
  await keys('type', '--delay', '40', PASSWORD);
  await keys('key', 'Return');
  await wait(() => $('#workspace'), 'unlocked');
  for (const title of NOTES) await wait(() => noteItem(title), `${title} listed`);
};
const open = async (title) => {
  click(noteItem(title));
  await wait(() => $('#note-title')?.textContent === title, `${title} open`);
  await wait(() => $('#preview').children.length > 0 && !$('#preview').hasAttribute('aria-busy'), `${title} rendered`);
  $('#editor .cm-content').focus();
  // The note ends with a line break: typing starts on a line of its own.
  await keys('key', 'ctrl+End');
  // What opening started (spelling, outline, the first render) settles first.
  await sleep(2500);
};
// Each key that types a character: from its keydown's time stamp to the
// end of the first frame after the editor's text changed (a task queued by
// that frame's animation callback runs once it has been drawn). All keys
// seen before a change are shown by it. `late`: how long after its stamp
// each keydown was handled, by the page's clock.
const recorder = () => {
  const latencies = [], late = [];
  let waiting = [];
  const down = (e) => {
    if ((e.key.length !== 1 && e.key !== 'Enter') || e.ctrlKey) return;
    waiting.push(e.timeStamp);
    late.push(performance.now() - e.timeStamp);
  };
  window.addEventListener('keydown', down, true);
  const seen = new MutationObserver(() => {
    if (!waiting.length) return;
    const shown = waiting;
    waiting = [];
    requestAnimationFrame(() => setTimeout(() => {
      const now = performance.now();
      for (const k of shown) latencies.push(now - k);
    }, 0));
  });
  seen.observe($('#editor .cm-content'), { childList: true, subtree: true, characterData: true });
  return { latencies, late, stop() { window.removeEventListener('keydown', down, true); seen.disconnect(); } };
};
// The page's clock as wall time (ms since the epoch), which the benchmark
// matches with the page process's own processor time.
const wallNow = () => performance.timeOrigin + performance.now();
// The page's own measures ("zuvo:<work>") since `from`: how often, how long.
const workSince = (from) => {
  const out = {};
  for (const m of performance.getEntriesByType('measure')) {
    if (m.startTime < from || !m.name.startsWith('zuvo:')) continue;
    const w = (out[m.name.slice(5)] ??= { count: 0, total: 0, max: 0 });
    w.count++;
    w.total += m.duration;
    w.max = Math.max(w.max, m.duration);
  }
  return out;
};

const addWork = (into, work) => {
  for (const [name, w] of Object.entries(work)) {
    const all = (into[name] ??= { count: 0, total: 0, max: 0 });
    all.count += w.count;
    all.total += w.total;
    all.max = Math.max(all.max, w.max);
  }
};

await unlock();
if (MODE === 'latency') {
  const out = { mode: $('#panes').className };
  // Rounds take the notes in turn, so a busy machine weighs on both alike.
  for (let round = 0; round < ROUNDS; round++) {
    for (const title of NOTES) {
      await open(title);
      await keys('key', 'Return');
      await sleep(500);
      const from = performance.now();
      const r = recorder();
      // 40 a second: xdotool waits the delay between presses.
      await keys('type', '--delay', '25', TEXT);
      await sleep(1000);
      r.stop();
      const seen = (out[title] ??= { latencies: [], late: [], work: {}, saveWork: {}, saveWindows: [], savingLatencies: [], savingWork: {} });
      seen.latencies.push(...r.latencies);
      seen.late.push(...r.late);
      addWork(seen.work, workSince(from));
      seen.tail = editorTail().slice(-TEXT.length);
      // Saved before the pause would save by itself, once what typing set
      // going (the render, the spelling) has run.
      await sleep(500);
      const saveFrom = performance.now(), saveWall = wallNow();
      await keys('key', 'ctrl+s');
      await wait(() => $('#dirty').textContent === '', `${title} saved`);
      // What the save set going (the index entry, the views of the note).
      await sleep(1000);
      const saveTo = wallNow();
      // A second of nothing after: the page's own pace when idle.
      await sleep(1000);
      seen.saveWindows.push({ from: saveWall, to: saveTo, idleTo: wallNow() });
      addWork(seen.saveWork, workSince(saveFrom));
      if (round === 0) await shot(`typed-${title}`);
      // Again, with Ctrl+S pressed while typing goes on.
      await keys('key', 'Return');
      await sleep(500);
      const savingFrom = performance.now();
      const s = recorder();
      const part = Math.ceil(TEXT.length / (SAVES + 1));
      for (let i = 0; i < TEXT.length; i += part) {
        if (i) await keys('key', 'ctrl+s');
        await keys('type', '--delay', '25', TEXT.slice(i, i + part));
      }
      await sleep(1000);
      s.stop();
      seen.savingLatencies.push(...s.latencies);
      seen.late.push(...s.late);
      addWork(seen.savingWork, workSince(savingFrom));
      seen.savingTail = editorTail().slice(-TEXT.length);
      await keys('key', 'ctrl+s');
      await wait(() => $('#dirty').textContent === '', `${title} saved after typing`);
    }
  }
  return out;
}

// "whole": TEXT at the end, then EARLY at the start of the body, which
// moves every line after it. Line breaks are the Return key, as on a
// keyboard (xdotool types "\n" as a key the page does not take).
const typeLines = async (text) => {
  for (const [i, line] of text.split('\n').entries()) {
    if (i) await keys('key', 'Return');
    if (line) await keys('type', '--delay', '6', line);
  }
};
await open(NOTES[0]);
await typeLines(TEXT);
await keys('key', 'ctrl+Home', 'Down', 'Down', 'Down', 'Home');
await typeLines(EARLY);
// The page takes keys after xdotool has sent them: EARLY's line shown
// means every key before it was taken too.
const early = EARLY.split('\n')[0];
await wait(() => $$('#editor .cm-line').some((l) => l.textContent === early), 'the keys taken', 120000);
// Once the rendered view has caught up (a long note renders after a longer
// pause, in parts): what typing rendered beside what a render of the whole
// text gives.
// EARLY's line must stand as a block of its own there: drawn before its
// Return was, it still runs into the heading after it.
const lastWords = TEXT.trimEnd().split('\n').pop().slice(-20);
const rendered = () => $('#preview').textContent;
const earlyBlock = () => [...$('#preview').children].some((el) => el.textContent === early);
await wait(() => !$('#preview').hasAttribute('aria-busy') && earlyBlock() && rendered().includes(lastWords),
  'the rendered view caught up', 120000);
await frames();
const out = { rendered: $('#preview').innerHTML };
for (let i = 0; i < 3; i++) click('#view-mode');
out.renderedAfresh = $('#preview').innerHTML;
out.mode = $('#panes').className;
// No Save: the pause after typing saves by itself.
await wait(() => $('#dirty').textContent === '', 'saved after the pause', 60000);
await shot('typed-whole');
out.stored = await ipc('plugin:notes|note_read', { noteId: $('#note-list li.selected')?.dataset.id ?? null });
// The index follows the stored text (a long note's entry is built off the
// page's thread): its tasks sit on the lines they moved to.
const taskLines = (rows) => rows.map((r) => r.lineIndex).sort((a, b) => a - b);
const storedTasks = out.stored.split('\n').flatMap((l, i) => (/^- \[[ x]\] /.test(l) ? [i] : []));
out.taskLines = await wait(async () => {
  const lines = taskLines((await ipc('plugin:vault-indices|vault_indices_tasks', {})) ?? []);
  return JSON.stringify(lines) === JSON.stringify(storedTasks) ? lines : null;
}, 'the index following the saved text');
return out;
