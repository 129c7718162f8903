// The agent panel beside the open note. MODE "follow": an edit of the open
// note is applied and undone, the editor and the rendered view following
// each, then a key typed and saved with no prompt. MODE "newnotes": three
// new notes proposed, the first applied, then the second approved.
const out = {};
const noteText = () => ipc('plugin:notes|note_read', { noteId: NOTE });
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().includes('buy milk'), 'the note opened');
await wait(async () => ((await ipc('plugin:vault-indices|vault_indices_notes', {})) ?? []).some((n) => n.noteId === NOTE), 'the note indexed');
click(await wait(() => $('#tab-agent'), 'the agent tab'));
type('#agent-task', TASK);
click('#agent-start');
await wait(() => $$('#agent-proposal .agent-approve').length === EXPECTED, 'the proposal');
out.labels = $$('#agent-proposal .agent-item > span').map((s) => s.textContent);
await shotThemes('proposal');
const boxOf = (label) => $$('#agent-proposal .agent-item').find((row) => row.querySelector('span')?.textContent === label)?.querySelector('.agent-approve');
const tick = async (label) => { click(await wait(() => boxOf(label), `the box of ${label}`)); };
const resultAfter = async (act, ms) => {
  const before = $('#agent-result').textContent;
  $('#agent-result').textContent = '';
  await act();
  return wait(() => $('#agent-result').textContent !== '' && $('#agent-result').textContent, `the result after "${before}"`, ms);
};
// Apply with nothing ticked says what to do (a silent button would leave
// the person guessing).
out.nothingTicked = await resultAfter(() => click('#agent-apply'), 5000).catch(() => '');
if (MODE === 'follow') {
  await tick(out.labels[0]);
  out.applyResult = await resultAfter(() => click('#agent-apply'));
  out.storedApplied = await wait(async () => { const t = await noteText(); return t.includes('bread') && t; }, 'the apply stored');
  out.editorApplied = await wait(() => editorText().includes('bread') && editorText(), 'the editor shows the apply', 10000).catch(() => editorText());
  out.previewApplied = await wait(() => $('#preview').textContent.includes('bread') && $('#preview').textContent, 'the rendered view shows the apply', 10000).catch(() => $('#preview').textContent);
  out.dirtyApplied = $('#dirty').textContent;
  await shotThemes('applied');
  out.undoResult = await resultAfter(() => click('#agent-undo'));
  await wait(async () => (await noteText()).includes('milk'), 'the undo stored');
  out.editorUndone = await wait(() => editorText().includes('milk') && editorText(), 'the editor shows the undo', 10000).catch(() => editorText());
  out.previewUndone = await wait(() => $('#preview').textContent.includes('milk') && $('#preview').textContent, 'the rendered view shows the undo', 10000).catch(() => $('#preview').textContent);
  await shotThemes('undone');
  // One key typed after the undo is saved over the undone text, with no
  // prompt offering the applied text as the person's own.
  await typeInEditor('!');
  click('#save');
  // Saved, or the conflict prompt shown instead.
  await wait(async () => $('dialog #keep-mine') || (await noteText()).includes('!'), 'the key saved or a prompt');
  out.prompt = $('dialog #keep-mine') ? $('#conflict-mine').textContent : null;
  out.saved = await noteText();
  if (out.prompt !== null) await shotThemes('prompt');
} else {
  await tick(out.labels[0]);
  out.firstResult = await resultAfter(() => click('#agent-apply'));
  await wait(() => $$('#agent-proposal .agent-approve').length === EXPECTED - 1, 'the proposal redrawn', 10000).catch(() => null);
  out.labelsAfter = $$('#agent-proposal .agent-item > span').map((s) => s.textContent);
  await tick(out.labels[1]);
  out.secondResult = await resultAfter(() => click('#agent-apply'));
  await shotThemes('second-applied');
}
out.status = status();
return out;
