// A note co-edited here and then opened in its own window: what was typed
// is saved first, the session stays open for that window, and this window
// shows the note read-only; choosing the note again brings that window
// forward instead of a second editor of the session.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'the workspace');
const isOpen = async () => { try { return typeof (await ipc('plugin:live|live_session_read', { noteId: NOTE })) === 'string'; } catch { return false; } };
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
out.live = await wait(isOpen, 'the live session', 60000);
await wait(() => editorText().includes('first'), 'the note shown');
await typeInEditor('\ntyped before the window');
click('#detach-note');
out.away = await wait(() => $('#dirty').textContent === 'Open in its own window' && $('#dirty').textContent, 'the note handed over');
out.editable = $('#editor .cm-content').getAttribute('contenteditable');
out.sessionText = await ipc('plugin:live|live_session_read', { noteId: NOTE });
out.windows = await wait(async () => {
  const s = await ipc('plugin:detached-window|detached_window_snapshot', {});
  return s.length && s.map((e) => e.noteId ?? e.note_id);
}, 'the note window');
await shot('handed-over');
// Leaving the note here leaves the session to the note's window.
click(await wait(() => $(`#note-list li[data-id="${OTHER}"]`), 'the other note'));
await wait(() => editorText().includes('# Other'), 'the other note shown');
out.otherEditable = $('#editor .cm-content').getAttribute('contenteditable');
await sleep(1000);
out.stillOpen = await isOpen();
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note again'));
out.again = await wait(() => $('#dirty').textContent === 'Open in its own window' && editorText().includes('typed before the window'),
  'the note shown read-only again');
out.openAfter = await isOpen();
return out;
