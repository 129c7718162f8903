// Helpers of the window scripts: everything goes through the page as a
// person would use it (clicks on buttons, text typed into fields and into
// the editor), and each step leaves a picture of the window.

// Lookups go through $ and $$, which note what they found while a step's
// condition is read, so a step that times out can say what it saw.
let noting = null;
const $ = (q) => {
  const node = document.querySelector(q);
  noting?.set(q, node);
  return node;
};
const $$ = (q) => {
  const nodes = [...document.querySelectorAll(q)];
  noting?.set(q, nodes);
  return nodes;
};
// `pred()` read with its lookups noted in `seen`.
const readNoting = async (pred, seen) => {
  noting = seen;
  try {
    return await pred();
  } finally {
    if (noting === seen) noting = null;
  }
};
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const status = () => document.querySelector('#status')?.textContent ?? '';
const clip = (text, n = 160) => (text.length > n ? `${text.slice(0, n)}…` : text);
const described = (node) => {
  if (!node) return 'none';
  if (node === document.body) return 'the page itself';
  let d = node.tagName.toLowerCase() + (node.id ? `#${node.id}` : node.classList[0] ? `.${node.classList[0]}` : '') +
    (node.dataset?.role ? `[data-role=${node.dataset.role}]` : '');
  if (node.matches('input, textarea, select')) {
    d += node.type === 'password' ? ` holding ${node.value.length} characters` : ` holding ${JSON.stringify(node.value)}`;
  } else {
    d += ` showing ${JSON.stringify(clip(node.textContent.trim()))}`;
  }
  if (!node.isConnected) d += ' (no longer in the page)';
  return node.hidden ? `${d} (hidden)` : d;
};
const describedAll = (nodes) => {
  const shown = nodes.slice(0, 4).map(described).join('; ');
  return `${nodes.length} found${nodes.length ? `: ${shown}${nodes.length > 4 ? '; …' : ''}` : ''}`;
};
// A step that timed out says what the page held: each element its
// condition looked up when last read, where the focus is, the open
// dialogs, and a picture of the window then (in the run's picture folder).
const timedOut = async (what, pred, seen) => {
  const lines = [`timed out: ${what}; status "${status()}"`, `  waited for ${clip(String(pred), 240)}`];
  for (const [q, found] of seen) lines.push(`  ${q}: ${Array.isArray(found) ? describedAll(found) : described(found)}`);
  lines.push(`  focus: ${described(document.activeElement)}${document.hasFocus() ? '' : ' (the window does not have the keyboard)'}`);
  const dialogs = [...document.querySelectorAll('dialog[open]')];
  if (dialogs.length) lines.push(`  open dialogs: ${dialogs.map((d) => JSON.stringify(d.getAttribute('aria-label') ?? '')).join(', ')}`);
  lines.push(`  picture: ${await pictureOf(what)}`);
  return new Error(lines.join('\n'));
};
const wait = async (pred, what, ms = 30000) => {
  for (const t0 = Date.now(); ;) {
    const seen = new Map();
    const v = await readNoting(pred, seen);
    if (v) return v;
    if (Date.now() - t0 > ms) throw await timedOut(what, pred, seen);
    await sleep(50);
  }
};
// Reads `read()` until `done(value)` holds or the time is up, and answers
// the last value either way, so the test shows what the page held.
const settled = async (read, done, ms = 30000) => {
  let v = await read();
  for (const t0 = Date.now(); !done(v) && Date.now() - t0 <= ms; v = await read()) await sleep(50);
  return v;
};
// A click a person would repeat until it takes (one that landed while the
// view was being drawn): clicks `q` (a selector, or a function finding the
// node) until `pred()` holds. Only for clicks that are harmless twice.
const clickUntil = async (q, pred, what, ms = 30000) => {
  for (const t0 = Date.now(); ;) {
    const node = typeof q === 'function' ? q() : $(q);
    if (node) click(node);
    let seen = new Map();
    for (const t1 = Date.now(); Date.now() - t1 < 2000;) {
      seen = new Map();
      if (await readNoting(pred, seen)) return;
      await sleep(50);
    }
    if (Date.now() - t0 > ms) throw await timedOut(what, pred, seen);
  }
};
// A picture of the window, named "<nn>-<step>.png"; waits for two frames so
// what the step changed is painted.
const frames = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
const picture = async (file) => {
  await frames();
  if (!(await window.webkit.messageHandlers.zuvoShot.postMessage(file))) throw new Error(`no picture for ${file}`);
  return `${file}.png`;
};
let shotNumber = 0;
const shot = (name) => picture(`${String(++shotNumber).padStart(2, '0')}-${name}`);
// The picture of a step that timed out, "<nn>-timeout-<step>.png" after
// the last step's (the steps' own keep their numbers: a script may go on
// after a wait it let time out), or why there is none: a page too busy to
// paint gives none within a while.
const pictureOf = async (what) => {
  const file = `${String(shotNumber).padStart(2, '0')}-timeout-${what.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 40)}`;
  const taken = picture(file).catch((e) => `none (${e.message})`);
  return Promise.race([taken, sleep(10000).then(() => 'none (the window painted none within 10 s)')]);
};
// Real key presses and buttons through the X server, as a person would
// make them: keys('key', 'ctrl+s') runs xdotool with those words (see the
// window's key bridge), waits until the page has taken the keys, then for
// two frames.
// The page takes keys well after xdotool has ended on a loaded machine
// (the window hands it one key at a time, each once it took the one
// before), and a step's next click could come first and move the focus
// where the last keys then land. So one more key, which nothing in the
// page uses, follows the keys: once the page has it, it has all before it.
// Alt+F4 is the window manager's: the page may be gone before a key after.
const FENCE_KEY = 'XF86Launch9';
let fencesSent = 0;
let fencesTaken = 0;
const isFence = (e) => e.code === 'F18';
for (const type of ['keydown', 'keypress', 'keyup']) {
  window.addEventListener(type, (e) => {
    if (!isFence(e)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (type === 'keyup') fencesTaken += 1;
  }, true);
}
const xdotool = async (words) => {
  if (!(await window.webkit.messageHandlers.zuvoKeys.postMessage(words))) throw new Error(`xdotool ${words.join(' ')} failed`);
};
const keys = async (...words) => {
  await xdotool(words);
  if ((words[0] === 'type' || words[0] === 'key') && !words.includes('alt+F4')) {
    await xdotool(['key', FENCE_KEY]);
    const sent = ++fencesSent;
    await wait(() => fencesTaken >= sent, `the page taking the keys of "xdotool ${clip(words.join(' '), 60)}"`);
  }
  await frames();
};
const pressKey = (name) => keys('key', name);
// A test that presses the fence key itself tells the page it is done with
// a step: the fences taken beyond the page's own are the test's.
let testFences = 0;
const testDone = async (what) => {
  await wait(() => fencesTaken - fencesSent > testFences, what, 180000);
  testFences += 1;
};
const click = (q) => {
  const node = typeof q === 'string' ? $(q) : q;
  if (!node) throw new Error(`nothing to click: ${q}`);
  node.scrollIntoView({ block: 'nearest' });
  node.click();
};
// Typing into a field: focus, then each character as an input event.
const type = (q, text) => {
  const input = typeof q === 'string' ? $(q) : q;
  if (!input) throw new Error(`no field ${q}`);
  input.focus();
  input.value = '';
  for (const ch of text) {
    input.value += ch;
    input.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: 'insertText' }));
  }
};
const press = (q, key) => {
  const node = typeof q === 'string' ? $(q) : q;
  node.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
};
// Typing into the editor: the editing surface's own text input, so the
// editor sees what a keyboard would give it.
const editorText = () => $$('#editor .cm-line').map((l) => l.textContent).join('\n');
const typeInEditor = async (text, { replace = false } = {}) => {
  const content = $('#editor .cm-content');
  content.focus();
  // The caret is put where it goes by the editor's own keys (Ctrl+End, or
  // Ctrl+A to replace everything), then the text is typed there.
  const key = replace ? { key: 'a', code: 'KeyA' } : { key: 'End', code: 'End' };
  content.dispatchEvent(new KeyboardEvent('keydown', { ...key, ctrlKey: true, bubbles: true, cancelable: true }));
  await frames();
  document.execCommand('insertText', false, text);
  // The editor reads what the input did on its next frame.
  await frames();
};
const dialogButton = async (role) => click(await wait(() => $(`dialog [data-role=${role}]`), `dialog ${role}`));
const answerPrompt = async (text) => {
  const input = await wait(() => $('dialog [data-role=prompt]'), 'prompt');
  type(input, text);
  click('dialog [data-role=confirm]');
};
const noteItem = (title) => $$('#note-list li').find((li) => li.textContent === title);
const ipc = (cmd, args = {}) => window.__ZUVO_IPC__.invoke(cmd, args);
// The calendar (its tab open) moved with its arrows to `month` ("YYYY-MM"),
// as a person would: it opens at today's month in the zone then in effect,
// which near a month's turn need not be the month a test's dates are in.
const calendarMonthShown = () => $('#calendar-grid [data-date]')?.dataset.date.slice(0, 7);
const calendarToMonth = async (month) => {
  for (let shown = await wait(calendarMonthShown, 'a month shown'); shown !== month;) {
    click(shown < month ? '#month-next' : '#month-prev');
    const was = shown;
    shown = await wait(() => calendarMonthShown() !== was && calendarMonthShown(), `the month after ${was} shown, on the way to ${month}`);
  }
};
// A vault made through the command channel (when the test is not about
// creation), then unlocked on the page.
const vaultReadyAndUnlocked = async (password) => {
  await wait(() => $('#vault-list'), 'the picker');
  const ticket = await ipc('plugin:vault-creation|begin', { password });
  await ipc('plugin:vault-creation|commit', { sessionToken: ticket.session_token });
  click('#refresh-vaults');
  await wait(() => $$('#vault-list li').length === 1, 'the vault listed');
  type('#password', password);
  click('#unlock');
  await wait(() => $('#workspace'), 'unlocked');
};
// File dialogs answered by the script (after takeDialogs()): the page's
// "dialog" open and save calls are taken before they reach the host, whose
// dialog would wait for a person; each gets the next path queued with
// answerDialog (null, or nothing queued: cancelled) and is kept in
// `dialogsAsked`.
const dialogsAsked = [];
const dialogAnswers = [];
const answerDialog = (path) => dialogAnswers.push(path);
const takeDialogs = () => {
  const hostFetch = window.fetch.bind(window);
  window.fetch = (url, init) => {
    const m = /^ipc:\/\/localhost\/(.*)$/.exec(String(url));
    const cmd = m ? decodeURIComponent(m[1]) : '';
    if (cmd !== 'plugin:dialog|open' && cmd !== 'plugin:dialog|save') return hostFetch(url, init);
    dialogsAsked.push({ command: cmd.slice('plugin:dialog|'.length), args: JSON.parse(init?.body || '{}') });
    const answer = dialogAnswers.length ? dialogAnswers.shift() : null;
    return Promise.resolve(new Response(JSON.stringify(answer), { status: 200 }));
  };
};
// The same step pictured in the light and in the dark theme
// ("<nn>-<step>-light.png", "<nn>-<step>-dark.png"), the theme shown before
// put back after.
const shotThemes = async (name) => {
  const root = document.documentElement;
  const was = root.dataset.theme;
  for (const theme of ['light', 'dark']) {
    root.dataset.theme = theme;
    await shot(`${name}-${theme}`);
  }
  root.dataset.theme = was;
};
