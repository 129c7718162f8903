// The vault and note views over the host's commands. Every failure shows
// its error record in the status line; nothing is retried behind the user.
import { invoke } from './ipc.js';
import { describe, sha256Hex, titleOf } from './notes-text.js';

const TITLES_PER_CALL = 100;

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function statusText(status) {
  if (!status || typeof status !== 'object') return '';
  return status.kind === 'Exists' ? '' : String(status.kind ?? '');
}

export function vaultView(say, bus) {
  const list = el('ul', { id: 'vault-list' });
  const password = el('input', { id: 'password', type: 'password', placeholder: 'Password', autocomplete: 'current-password' });
  const newPassword = el('input', { id: 'new-password', type: 'password', placeholder: 'New vault password (12 or more characters)', autocomplete: 'new-password' });
  const ticketBox = el('div', { id: 'creation', hidden: '' });
  let selected = null;
  let ticket = null;

  const mark = () => {
    for (const li of list.children) li.classList.toggle('selected', li.dataset.id === selected);
  };
  const refresh = async () => {
    try {
      const vaults = await invoke('plugin:vault-unlock|vault_list');
      list.replaceChildren();
      for (const v of vaults ?? []) {
        const item = el('li', { 'data-id': v.id, tabindex: '0' }, v.label ?? v.id);
        const state = statusText(v.status);
        if (state) item.append(el('span', { class: 'muted' }, ` (${state})`));
        item.addEventListener('click', () => { selected = v.id; mark(); say(`Vault ${v.label ?? v.id}`); });
        list.append(item);
      }
      if (!selected && vaults?.length === 1) selected = vaults[0].id;
      mark();
    } catch (e) { say(describe(e)); }
  };
  const unlock = async () => {
    const args = { password: password.value };
    if (selected) args.vaultId = selected;
    password.value = '';
    try {
      await invoke('plugin:vault-unlock|unlock', args);
      say('Unlocked');
      bus.dispatchEvent(new Event('vault-changed'));
    } catch (e) { say(describe(e)); }
  };
  const lock = async () => {
    try {
      await invoke('plugin:vault-unlock|lock');
      say('Locked');
      bus.dispatchEvent(new Event('vault-changed'));
    } catch (e) { say(describe(e)); }
  };
  const showTicket = () => {
    ticketBox.replaceChildren();
    if (!ticket) { ticketBox.hidden = true; return; }
    ticketBox.hidden = false;
    ticketBox.append(el('p', {}, `Account number: ${ticket.account_number}`));
    if (Array.isArray(ticket.phrase)) {
      ticketBox.append(el('p', {}, 'Write down this recovery phrase; it is shown only now.'));
      ticketBox.append(el('ol', { id: 'phrase' }, ...ticket.phrase.map((w) => el('li', {}, w))));
    }
    ticketBox.append(el('button', { id: 'commit-vault', onclick: commit }, 'Create the vault'),
      el('button', { onclick: cancel }, 'Cancel'));
  };
  const begin = async () => {
    const args = { password: newPassword.value };
    newPassword.value = '';
    try {
      ticket = await invoke('plugin:vault-creation|begin', args);
      showTicket();
    } catch (e) { say(describe(e)); }
  };
  const commit = async () => {
    if (!ticket) return;
    try {
      selected = await invoke('plugin:vault-creation|commit', { sessionToken: ticket.session_token });
      ticket = null;
      showTicket();
      say('Vault created; unlock it with its password');
      await refresh();
    } catch (e) { say(describe(e)); }
  };
  const cancel = async () => {
    if (!ticket) return;
    const sessionToken = ticket.session_token;
    ticket = null;
    showTicket();
    try { await invoke('plugin:vault-creation|cancel', { sessionToken }); } catch (e) { say(describe(e)); }
  };
  password.addEventListener('keydown', (e) => { if (e.key === 'Enter') unlock(); });
  refresh();
  return el('section', { class: 'vaults' }, el('h2', {}, 'Vaults'), list,
    el('div', {}, password, el('button', { id: 'unlock', onclick: unlock }, 'Unlock'),
      el('button', { id: 'lock', onclick: lock }, 'Lock'), el('button', { onclick: refresh }, 'Refresh')),
    el('h3', {}, 'New vault'), el('div', {}, newPassword, el('button', { id: 'begin-vault', onclick: begin }, 'Continue')),
    ticketBox);
}

export function notesView(say, bus) {
  const list = el('ul', { id: 'note-list' });
  const editor = el('textarea', { id: 'editor', spellcheck: 'true', placeholder: 'Markdown' });
  // The open note: its id (null for a new one) and the hash of the text it was opened with.
  let current = null;
  let base = null;

  const mark = () => {
    for (const li of list.children) li.classList.toggle('selected', li.dataset.id === current);
  };
  const refresh = async () => {
    try {
      if (!(await invoke('plugin:vault-unlock|vault_is_unlocked'))) {
        list.replaceChildren();
        return;
      }
      const ids = await invoke('plugin:notes|note_list');
      const titles = new Map();
      for (let i = 0; i < ids.length; i += TITLES_PER_CALL) {
        const items = await invoke('plugin:notes|note_titles_batch', { ids: ids.slice(i, i + TITLES_PER_CALL) });
        items.forEach((item, k) => titles.set(ids[i + k], item.Ok ? titleOf(item.Ok) : ''));
      }
      list.replaceChildren(...ids.map((id) => {
        const item = el('li', { 'data-id': id, tabindex: '0' }, titles.get(id) || 'Untitled');
        item.addEventListener('click', () => open(id));
        return item;
      }));
      mark();
    } catch (e) {
      list.replaceChildren();
      say(describe(e));
    }
  };
  const open = async (id) => {
    try {
      const text = await invoke('plugin:notes|note_read', { noteId: id });
      current = id;
      editor.value = text;
      base = await sha256Hex(text);
      mark();
      say('Opened');
    } catch (e) { say(describe(e)); }
  };
  const save = async () => {
    const text = editor.value;
    try {
      if (current) {
        const args = { noteId: current, plaintext: text };
        if (base) args.expectedBaseHashHex = base;
        await invoke('plugin:notes|note_update', args);
      } else {
        current = await invoke('plugin:notes|note_create', { plaintext: text });
      }
      base = await sha256Hex(text);
      say('Saved');
      await refresh();
    } catch (e) { say(describe(e)); }
  };
  const fresh = () => { current = null; base = null; editor.value = ''; mark(); editor.focus(); };
  bus.addEventListener('vault-changed', () => { fresh(); refresh(); });
  refresh();
  editor.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key === 's') { e.preventDefault(); save(); }
  });
  return el('section', { class: 'notes' }, el('h2', {}, 'Notes'), list,
    el('div', {}, el('button', { id: 'new-note', onclick: fresh }, 'New note'),
      el('button', { id: 'refresh-notes', onclick: refresh }, 'Refresh')),
    editor, el('button', { id: 'save', onclick: save }, 'Save'));
}
