// A peer whose presence carries no label is shown by who its actor id is,
// as resolve_identity answers for the open vault.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'the workspace');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
const isOpen = async () => { try { return typeof (await ipc('plugin:live|live_session_read', { noteId: NOTE })) === 'string'; } catch { return false; } };
out.live = await wait(isOpen, 'the live session', 60000);
out.peers = await wait(() => {
  const lines = $$('#live-peers li').map((li) => li.textContent);
  return lines.length && !lines.some((l) => l.startsWith('Someone')) && lines;
}, 'the peer named', 90000);
await shot('peer-named');
click(await wait(() => $(`#note-list li[data-id="${OTHER}"]`), 'the other note'));
out.closed = await wait(async () => !(await isOpen()), 'the close');
return out;
