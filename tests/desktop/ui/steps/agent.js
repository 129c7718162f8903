// The agent panel in the window: a task on this note, the grant previewed,
// the proposal shown as a diff, approved and applied, then undone; the note
// is read back through the host after each step.
const out = {};
const noteText = () => ipc('plugin:notes|note_read', { noteId: NOTE });
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().includes('buy milk'), 'the note opened');
// The window indexes the notes it finds after the unlock; the grant is
// judged against that index, so wait until it holds the note.
await wait(async () => ((await ipc('plugin:vault-indices|vault_indices_notes', {})) ?? []).some((n) => n.noteId === NOTE), 'the note indexed');
click(await wait(() => $('#tab-agent'), 'the agent tab'));
type('#agent-task', 'Make it bread');
click('#agent-preview-grant');
out.preview = await wait(() => $('#agent-preview').textContent, 'the preview');
click('#agent-start');
const box = await wait(() => $('#agent-proposal .agent-approve'), 'the proposal');
out.status = $('#agent-status').textContent;
out.diff = $$('#agent-proposal .agent-diff div').map((d) => d.textContent);
out.before = await noteText();
await shot('proposal');
box.checked = true;
click('#agent-apply');
out.applied = await wait(async () => { const t = await noteText(); return t.includes('bread') && t; }, 'the apply');
out.applyResult = await wait(() => $('#agent-result').textContent, 'the apply result');
click('#agent-undo');
out.undone = await wait(async () => { const t = await noteText(); return t.includes('milk') && t; }, 'the undo');
out.undoResult = $('#agent-result').textContent;
await shot('undone');
return out;
