// The export view through its buttons: the open note as Markdown and as
// HTML, each also with its attachments into a folder; a taken file name
// refused, then replaced; the vault as a tree of Markdown files, whole and
// one folder of it; a calendar file read in and saved out again. The file
// dialogs are answered here; the test reads what landed on disk.
takeDialogs();
const out = {};
const exportStatus = () => $('#export-status')?.textContent ?? '';
// Clicks `id` with `answer` queued for its dialog and waits for the view's
// status line to change; answers it, or throws it when it fails `pred`.
const through = async (id, answer, pred, what) => {
  const before = exportStatus();
  answerDialog(answer);
  click(id);
  await wait(() => exportStatus() !== before && !/^(Writing|Copying)/.test(exportStatus()), what);
  if (!pred(exportStatus())) throw new Error(`${what}: "${exportStatus()}"`);
  return exportStatus();
};
const saved = (s) => s.startsWith('Saved');
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().includes('Pack the tent'), 'the note open');
click(await wait(() => $('#tab-export'), 'the export tab'));
await wait(() => $('#export-note-markdown'), 'the export view');
await shot('export-view');

out.markdown = await through('#export-note-markdown', `${OUT}/trip.md`, saved, 'the Markdown file');
out.html = await through('#export-note-html', `${OUT}/trip.html`, saved, 'the HTML file');
out.withAttachments = await through('#export-note-attachments', `${OUT}/md`, saved, 'Markdown with attachments');
out.htmlWithAttachments = await through('#export-note-html-attachments', `${OUT}/html`, saved, 'HTML with attachments');
// A taken name: refused while the box is clear, replaced once it is ticked.
out.taken = await through('#export-note-markdown', `${OUT}/taken.md`, (s) => s.startsWith('Export failed'), 'the refusal');
click('#export-overwrite');
out.replaced = await through('#export-note-markdown', `${OUT}/taken.md`, saved, 'the replacement');
click('#export-overwrite');
await shot('note-exports');

out.vault = await through('#export-vault-start', `${OUT}/Vault`, (s) => s.startsWith('Exported'), 'the vault export');
out.cancelHidden = $('#export-vault-cancel').hidden;
type('#export-vault-scope', 'Travel');
out.scoped = await through('#export-vault-start', `${OUT}/Travel only`, (s) => s.startsWith('Exported'), 'the folder export');
out.again = await through('#export-vault-start', `${OUT}/Vault`, (s) => s.startsWith('Export failed'), 'the taken destination');
await shot('vault-export');

answerDialog(`${OUT}/plan.ics`);
click('#export-calendar-import');
out.calendar = await wait(() => $('#export-calendar').textContent, 'the calendar read');
out.saveShown = !$('#export-calendar-save').hidden;
out.calendarSaved = await through('#export-calendar-save', `${OUT}/copy.ics`, saved, 'the calendar saved');
// A cancelled dialog writes nothing and leaves the line as it was.
const asked = dialogsAsked.length;
answerDialog(null);
click('#export-calendar-save');
await wait(() => dialogsAsked.length > asked, 'the cancelled dialog');
await sleep(200);
out.afterCancel = exportStatus();
await shot('calendar');
out.dialogs = dialogsAsked;
return out;
