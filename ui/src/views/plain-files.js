// Markdown files outside every vault: the device-wide switch, opening by
// dialog or path (also files handed over on the command line), editing with
// conflict detection, saving a copy and closing. Shown on the locked screen
// and, once a vault is open, from the top bar.
import { registerView } from '../core/registry.js';
import { button, el, field, modal } from '../core/dom.js';

export function plainFileErrorText(e) {
  return {
    gate_off: 'Opening plain files is switched off on this device.',
    unsupported_extension: 'Only .md and .markdown files open here.',
    not_a_file: 'That is not a file.',
    not_utf8: 'The file is not UTF-8 text.',
    too_large: 'The file is larger than 64 MiB.',
    conflict: 'The file changed on disk since it was read. Reload it before saving.',
    unknown_handle: 'The file is no longer open.',
  }[e?.kind] ?? null;
}

// Holds a file that was opened, unless the view holds it already. The open's
// event and the answer of `plain_file_take_unclaimed` both carry it, in
// either order, and either can come after the view has saved it: the held
// file then knows the newer base and text, so it stays.
export function holdOpened(held, file) {
  if (!held.has(file.handle)) held.set(file.handle, file);
}

// Open files by handle, shared by every mount of the view.
const files = new Map();
const watchers = new Set();
const changed = () => watchers.forEach((fn) => fn());
let listening = false;

function panel(ctx) {
  const gate = el('input', { type: 'checkbox', id: 'plain-gate' });
  const path = el('input', { id: 'plain-path', placeholder: '/path/to/notes.md' });
  const list = el('select', { id: 'plain-list', 'aria-label': 'Open files' });
  const text = el('textarea', { id: 'plain-text', rows: 14, 'aria-label': 'File text' });
  const line = el('p', { id: 'plain-status', class: 'muted', 'aria-live': 'polite' });
  const say = (e) => { line.textContent = plainFileErrorText(e) ?? ctx.describe(e); };
  const current = () => files.get(Number(list.value));
  // The file's text and its actions, only while a file is open.
  let actions = null;
  const draw = () => {
    list.hidden = text.hidden = files.size === 0;
    if (actions) actions.hidden = files.size === 0;
    const keep = list.value;
    list.replaceChildren(...[...files.values()].map((f) => el('option', { value: String(f.handle) }, f.name)));
    if (files.has(Number(keep))) list.value = keep;
    text.value = current()?.content ?? '';
  };
  watchers.add(draw);
  const take = async () => {
    for (const f of (await ctx.call('plain-file', 'plain_file_take_unclaimed', {})) ?? []) holdOpened(files, f);
    changed();
  };
  if (!listening) {
    listening = true;
    ctx.listen('plain-file:opened', ({ payload }) => {
      holdOpened(files, payload);
      changed();
    });
  }
  gate.addEventListener('change', async () => {
    try { await ctx.call('plain-file', 'gate_set', { enabled: gate.checked }); } catch (e) { say(e); }
  });
  list.addEventListener('change', () => { text.value = current()?.content ?? ''; });
  const act = (fn) => async () => { try { line.textContent = ''; await fn(); } catch (e) { say(e); } };
  const openDialog = act(async () => { await ctx.call('plain-file', 'plain_file_open_dialog', {}); await take(); });
  const openPath = act(async () => {
    const canonical = await ctx.call('plain-file', 'plain_file_resolve_path', { path: path.value });
    await ctx.call('plain-file', 'plain_file_open_confirmed', { path: canonical });
    await take();
  });
  const save = act(async () => {
    const f = current();
    if (!f) return;
    const content = text.value;
    f.baseHash = await ctx.call('plain-file', 'plain_file_write', { handle: f.handle, content, expectedBase: f.baseHash });
    f.content = content;
    line.textContent = `Saved ${f.name}`;
  });
  const reload = act(async () => {
    const f = current();
    if (!f) return;
    Object.assign(f, await ctx.call('plain-file', 'plain_file_read', { handle: f.handle }));
    changed();
  });
  const copy = act(async () => {
    const f = current();
    if (!f) return;
    const name = await ctx.call('plain-file', 'plain_file_save_copy', { handle: f.handle, content: text.value });
    if (name) line.textContent = `Copy saved as ${name}`;
  });
  const close = act(async () => {
    const f = current();
    if (!f) return;
    await ctx.call('plain-file', 'plain_file_close', { handle: f.handle });
    files.delete(f.handle);
    changed();
  });
  ctx.call('plain-file', 'gate_get', {}).then((on) => { gate.checked = on; }, () => {});
  actions = el('div', { class: 'row' }, button('Save', save, { id: 'plain-save' }), button('Reload', reload, { id: 'plain-reload' }),
    button('Save copy\u2026', copy, { id: 'plain-copy' }), button('Close file', close, { id: 'plain-close' }));
  take().catch(() => {});
  draw();
  return el('div', { id: 'plain-files' },
    el('label', { class: 'row' }, gate, ' Allow opening Markdown files from outside the vaults'),
    el('div', { class: 'row' }, button('Open file\u2026', openDialog, { id: 'plain-open' }), field('Path', path),
      button('Open path', openPath, { id: 'plain-open-path' })),
    list, text, actions, line);
}

registerView({ id: 'plain-files', area: 'vaults', label: 'Plain files', order: 90, mount: panel });
registerView({
  id: 'plain-files-open', area: 'toolbar', label: 'Plain files', order: 90,
  mount: (ctx) => button('Files\u2026', () => modal('Plain files', (close) =>
    el('div', {}, panel(ctx), button('Done', () => close(), { id: 'plain-done' }))), { id: 'plain-files-toolbar' }),
});
