// A document attached through the file dialog: the list calls it a document
// (its stored type is the generic one) and its Contents show its paragraphs.
const out = {};
takeDialogs();
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().includes('Minutes'), 'the note opened');
click(await wait(() => $('#tab-attachments'), 'the attachments tab'));
for (const file of FILES) answerDialog(file);
for (let i = 0; i < FILES.length; i++) {
  click(await wait(() => $('#attachment-choose'), 'the file button'));
  await wait(() => $$('#attachment-list li.attachment').length === i + 1, `attachment ${i + 1} listed`);
}
const row = (name) => $$('#attachment-list li.attachment').find((li) => li.querySelector('strong')?.textContent === name);
out.kinds = Object.fromEntries($$('#attachment-list li.attachment').map((li) => [li.querySelector('strong').textContent, li.querySelector('.attachment-kind').textContent.split(' · ')[0].trim()]));
out.stored = Object.fromEntries(((await ipc('plugin:attachments|catalog_list', {})) ?? []).map((a) => [a.filename, a.content_type]));
await shotThemes('office-kinds');
click(row('minutes.docx').querySelector('[data-action="structured"]'));
const blocks = await wait(() => $('dialog.modal .attachment-blocks'), 'the paragraphs');
out.blocks = [...blocks.children].map((b) => b.textContent);
await shotThemes('office-document');
return out;
