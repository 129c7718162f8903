// The vault's chat threads: newest first, each opened as its turns,
// continued, renamed or deleted. A message is stored as the thread's next
// turn, the model's answer (Stop ends it) as the one after; a new chat is
// stored with its first message.
import { registerView } from '../core/registry.js';
import { timeNode } from '../core/dates.js';
import { button, confirmDialog, el, field, promptDialog } from '../core/dom.js';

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

// The stored form of a thread's turns.
export function payloadOf(turns) {
  return JSON.stringify({ turns: turns.map((t) => ({ role: t.role, text: t.text })) });
}

// The prompt the model answers: the thread so far, each turn under its
// speaker, ending where the assistant's next turn begins.
export function promptOf(turns) {
  const speaker = (role) => (role === 'assistant' ? 'Assistant' : 'User');
  return `${turns.map((t) => `${speaker(t.role)}: ${t.text}`).join('\n\n')}\n\nAssistant:`;
}

const ROLE_LABEL = { user: 'You', assistant: 'Model' };

function mount(ctx) {
  const list = el('ul', { id: 'chats-list', class: 'list', 'aria-label': 'Chats' });
  const heading = el('h3', { id: 'chat-title', class: 'chat-title' });
  const thread = el('ol', { id: 'chats-thread', class: 'list chat-thread', 'aria-label': 'Turns' });
  const input = el('textarea', { id: 'chat-input', rows: 3, placeholder: 'Write a message; Ctrl+Enter sends it' });
  const progress = el('p', { id: 'chat-progress', class: 'muted', 'aria-live': 'polite' });
  const send = button('Send', () => sendMessage(), { id: 'chat-send', class: 'primary' });
  const stop = button('Stop', () => stopAnswer(), { id: 'chat-stop', hidden: true });
  const pane = el('div', { id: 'chat-pane', class: 'chat-pane' }, heading, thread, field('Message', input),
    el('div', { class: 'row' }, send, stop), progress);
  let open = null;  // { id, title, turns } of the thread shown; id null until its first message is stored
  let busy = false;

  const drawThread = () => {
    heading.textContent = open?.id ? (open.title || 'Untitled chat') : 'New chat';
    thread.hidden = !open?.turns.length;
    thread.replaceChildren(...(open?.turns ?? []).map((t) => el('li', { class: 'chat-turn', 'data-role': t.role },
      el('strong', {}, t.role ? `${ROLE_LABEL[t.role] ?? t.role}: ` : ''), el('span', { class: 'chat-text' }, t.text))));
    thread.lastElementChild?.scrollIntoView({ block: 'nearest' });
  };

  const read = async (row) => {
    if (busy) return;
    const payload = await ctx.attempt('chats', 'chats_read', { conversationIdHex: row.id });
    if (payload === undefined) return;
    open = { id: row.id, title: row.title, turns: turnsOf(payload) };
    progress.textContent = '';
    drawThread();
    markOpen();
    input.focus();
  };
  const newChat = () => {
    if (busy) return;
    open = { id: null, title: '', turns: [] };
    progress.textContent = '';
    drawThread();
    markOpen();
    input.focus();
  };
  const markOpen = () => {
    for (const li of list.querySelectorAll('li[data-id]')) li.classList.toggle('active', li.dataset.id === open?.id);
  };

  const setBusy = (on) => {
    busy = on;
    send.disabled = on;
    input.disabled = on;
    stop.hidden = !on;
  };
  let ticking = null;
  const sendMessage = async () => {
    const text = input.value.trim();
    if (busy) return;
    if (!text) { progress.textContent = 'Write a message first.'; return; }
    if (!open) open = { id: null, title: '', turns: [] };
    const chat = open;
    const asked = [...chat.turns, { role: 'user', text }];
    setBusy(true);
    try {
      // The message is stored before the model is asked, so it is kept
      // whatever the answer.
      if (chat.id === null) {
        chat.id = await ctx.call('chats', 'chats_create', { firstTurnPayload: payloadOf(asked), requestedIdHex: null, noteId: null, folder: null });
      } else {
        await ctx.call('chats', 'chats_append_turn', { conversationIdHex: chat.id, turnsPayload: payloadOf(asked) });
      }
      chat.turns = asked;
      input.value = '';
      if (open === chat) drawThread();
      refresh();
      const started = Date.now();
      const tick = () => { progress.textContent = `The model is answering… ${Math.round((Date.now() - started) / 1000)} s`; };
      tick();
      ticking = setInterval(tick, 1000);
      let answer;
      const stoppedText = 'Stopped; your message is kept.';
      try {
        // A stopped batch answers fewer texts than it was given.
        const answers = await ctx.call('local-inference', 'infer_batch', { prompts: [promptOf(asked)], maxNewTokens: null, onProgress: null });
        if (!Array.isArray(answers) || answers.length === 0) { progress.textContent = stoppedText; return; }
        [answer] = answers;
      } catch (e) {
        progress.textContent = e === 'Cancelled' || e?.kind === 'Cancelled' ? stoppedText : ctx.describe(e);
        return;
      } finally { clearInterval(ticking); ticking = null; }
      chat.turns = [...asked, { role: 'assistant', text: String(answer ?? '').trim() }];
      await ctx.call('chats', 'chats_append_turn', { conversationIdHex: chat.id, turnsPayload: payloadOf(chat.turns) });
      progress.textContent = '';
      if (open === chat) drawThread();
      refresh();
    } catch (e) {
      progress.textContent = ctx.describe(e);
    } finally { setBusy(false); if (open === chat) input.focus(); }
  };
  const stopAnswer = async () => {
    progress.textContent = 'Stopping…';
    await ctx.attempt('local-inference', 'chat_stop', {});
  };
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); sendMessage(); }
  });

  const refresh = async () => {
    if (!ctx.state.get('unlocked')) { list.replaceChildren(); open = null; drawThread(); return; }
    const rows = await ctx.attempt('chats', 'chats_list', {});
    if (!rows) return;
    list.replaceChildren(...(rows.length ? rows.map((r) => el('li', { 'data-id': r.id, class: 'chat-row' },
      button(r.title || 'Untitled chat', () => read(r), { 'data-role': 'read' }),
      el('span', { class: 'muted small' }, ' ', timeNode(r.updated_at)),
      button('Rename', async () => {
        const title = await promptDialog('Rename chat', 'Title', r.title);
        if (title === undefined) return;
        if (await ctx.attempt('chats', 'chats_rename', { conversationIdHex: r.id, newTitle: title }) === undefined) return;
        if (open?.id === r.id) { open.title = title; drawThread(); }
        refresh();
      }, { 'data-role': 'rename' }),
      button('Delete', async () => {
        if (!await confirmDialog('Delete chat?', `The chat ${r.title || 'Untitled chat'} is removed from this vault and your other devices.`, 'Delete')) return;
        if (await ctx.attempt('chats', 'chats_delete', { conversationIdHex: r.id }) === undefined) return;
        if (open?.id === r.id) { open = null; drawThread(); }
        refresh();
      }, { 'data-role': 'delete', class: 'danger' })))
      : [el('li', { class: 'muted' }, 'No chats yet')]));
    // The title the store gave a new chat (from its first message).
    const row = open?.id ? rows.find((r) => r.id === open.id) : null;
    if (row && row.title !== open.title) { open.title = row.title; heading.textContent = row.title || 'Untitled chat'; }
    markOpen();
  };

  ctx.state.watch('unlocked', refresh);
  refresh();
  drawThread();
  return el('div', { id: 'chats-view' }, button('New chat', newChat, { id: 'chat-new' }), list, pane);
}

registerView({ id: 'chats', area: 'sidebar', label: 'Chats', order: 60, mount });
