// A synced vault's note opened in the window goes live: the typed line
// reaches the other device, its edit and caret show here, and leaving the
// note closes the session with the merged text in the note file.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'the workspace');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
const isOpen = async () => { try { return typeof (await ipc('plugin:live|live_session_read', { noteId: NOTE })) === 'string'; } catch { return false; } };
out.live = await wait(isOpen, 'the live session', 60000);
await wait(() => editorText().includes('first'), 'the note shown');
await typeInEditor('\ntyped in the window');
out.peerEdit = await wait(() => editorText().includes(PEER_LINE) && editorText(), 'the peer edit', 90000);
out.peers = await wait(() => $$('#live-peers li').length && $$('#live-peers li').map((li) => li.textContent), 'the peer caret', 60000);
// B's caret drawn in the text, at its position: in the first line.
out.caret = await wait(() => {
  const c = $('#editor .cm-peer-caret');
  return c && { label: c.dataset.label, line: $$('#editor .cm-line').indexOf(c.closest('.cm-line')) };
}, 'the peer caret in the text', 60000);
await shot('live');
click(await wait(() => $(`#note-list li[data-id="${OTHER}"]`), 'the other note'));
out.closed = await wait(async () => !(await isOpen()), 'the close');
out.file = await ipc('plugin:notes|note_read', { noteId: NOTE });
return out;
