// Small views over the commands that exist; each shows the error record
// when a command is not available yet.
import { invoke } from './ipc.js';

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function describe(error) {
  if (error && typeof error === 'object') return `${error.kind}: ${typeof error.detail === 'string' ? error.detail : JSON.stringify(error.detail ?? '')}`;
  return String(error);
}

export function vaultView(status) {
  const list = el('ul', { id: 'vault-list' });
  const password = el('input', { id: 'password', type: 'password', placeholder: 'Password' });
  let selected = null;
  const refresh = async () => {
    list.replaceChildren();
    try {
      const vaults = await invoke('plugin:vault-unlock|vault_list');
      for (const v of vaults ?? []) {
        const item = el('li', { onclick: () => { selected = v.id; status(`Vault ${v.label ?? v.id}`); } },
          v.label ?? v.id);
        list.append(item);
      }
    } catch (e) { status(describe(e)); }
  };
  const unlock = async () => {
    try {
      const args = { password: password.value };
      if (selected) args.vaultId = selected;
      await invoke('plugin:vault-unlock|unlock', args);
      password.value = '';
      status('Unlocked');
    } catch (e) { status(describe(e)); }
  };
  const create = async () => {
    try { status(JSON.stringify(await invoke('plugin:vault-creation|begin', {}))); }
    catch (e) { status(describe(e)); }
  };
  refresh();
  return el('section', { class: 'vaults' }, el('h2', {}, 'Vaults'), list, password,
    el('button', { onclick: unlock }, 'Unlock'), el('button', { onclick: create }, 'New vault'));
}

export function notesView(status) {
  const list = el('ul', { id: 'note-list' });
  const editor = el('textarea', { id: 'editor', spellcheck: 'true' });
  let current = null;
  const refresh = async () => {
    list.replaceChildren();
    try {
      const notes = await invoke('plugin:notes|note_list');
      for (const n of notes ?? []) {
        list.append(el('li', { onclick: () => open(n.id) }, n.title || n.id));
      }
    } catch (e) { status(describe(e)); }
  };
  const open = async (id) => {
    try {
      const note = await invoke('plugin:notes|note_read', { noteId: id });
      current = id;
      editor.value = note.text ?? note.contents ?? '';
    } catch (e) { status(describe(e)); }
  };
  const save = async () => {
    try {
      if (current) await invoke('plugin:notes|note_update', { noteId: current, text: editor.value });
      else current = (await invoke('plugin:notes|note_create', { text: editor.value })).id;
      status('Saved');
      refresh();
    } catch (e) { status(describe(e)); }
  };
  const fresh = () => { current = null; editor.value = ''; };
  return el('section', { class: 'notes' }, el('h2', {}, 'Notes'), list,
    el('button', { onclick: fresh }, 'New note'), el('button', { onclick: refresh }, 'Refresh'),
    editor, el('button', { onclick: save }, 'Save'));
}
