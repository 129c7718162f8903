// The vault's chat threads: newest first, each read as its turns, renamed or
// deleted. The chat panel that adds turns comes with the inference
// providers; a thread is shown here as the host stored it.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el, promptDialog } from '../core/dom.js';

// The turns of a stored payload, as [{ role, text }]; a payload that is not
// the expected shape shows as one block of its own text.
export function turnsOf(payload) {
  try {
    const doc = JSON.parse(payload);
    if (doc && Array.isArray(doc.turns)) {
      return doc.turns.map((t) => ({ role: typeof t?.role === 'string' ? t.role : '', text: typeof t?.text === 'string' ? t.text : JSON.stringify(t) }));
    }
  } catch { /* shown whole below */ }
  return [{ role: '', text: payload }];
}

function mount(ctx) {
  const list = el('ul', { id: 'chats-list', class: 'list', 'aria-label': 'Chats' });
  const thread = el('ol', { id: 'chats-thread', class: 'list', 'aria-label': 'Turns', hidden: true });
  let open = null;

  const read = async (id) => {
    const payload = await ctx.attempt('chats', 'chats_read', { conversationIdHex: id });
    if (payload === undefined) return;
    open = id;
    thread.replaceChildren(...turnsOf(payload).map((t) => el('li', { 'data-role': t.role },
      el('strong', {}, t.role ? `${t.role}: ` : ''), el('span', {}, t.text))));
    thread.hidden = false;
  };

  const refresh = async () => {
    if (!ctx.state.get('unlocked')) { list.replaceChildren(); thread.hidden = true; return; }
    const rows = await ctx.attempt('chats', 'chats_list', {});
    if (!rows) return;
    list.replaceChildren(...(rows.length ? rows.map((r) => el('li', { 'data-id': r.id },
      button(r.title || 'Untitled chat', () => read(r.id), { 'data-role': 'read' }),
      el('span', { class: 'muted small' }, ` ${new Date(r.updated_at).toLocaleString()}`),
      button('Rename', async () => {
        const title = await promptDialog('Rename chat', 'Title', r.title);
        if (title === undefined) return;
        if (await ctx.attempt('chats', 'chats_rename', { conversationIdHex: r.id, newTitle: title }) !== undefined) refresh();
      }, { 'data-role': 'rename' }),
      button('Delete', async () => {
        if (!await confirmDialog('Delete chat?', `The chat ${r.title || 'Untitled chat'} is removed from this vault and your other devices.`, 'Delete')) return;
        if (await ctx.attempt('chats', 'chats_delete', { conversationIdHex: r.id }) === undefined) return;
        if (open === r.id) { open = null; thread.hidden = true; }
        refresh();
      }, { 'data-role': 'delete', class: 'danger' })))
      : [el('li', { class: 'muted' }, 'No chats yet')]));
  };

  ctx.state.watch('unlocked', refresh);
  refresh();
  return el('div', { id: 'chats-view' }, list, thread);
}

registerView({ id: 'chats', area: 'sidebar', label: 'Chats', order: 60, mount });
