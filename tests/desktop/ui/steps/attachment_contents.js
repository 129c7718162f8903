// A document and a spreadsheet among the attachments, in the real window:
// the document opens as its paragraphs with their heading levels, the
// spreadsheet as its grid, and the document's stored text reads back; the
// unlock's pass over attachments without text shows what it read.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-attachments'), 'the attachments tab'));
out.backlog = await wait(() => { const b = $('#attachment-backlog'); return b && !b.hidden && b.textContent.startsWith('Read the') && b.textContent; }, 'the backlog pass');
const action = (id, what) => wait(() => $(`#attachment-list li[data-id="${id}"] [data-action="${what}"]`), `${what} of ${id}`);
const closeDialog = async () => {
  click($$('dialog.modal button').find((b) => b.textContent === 'Close'));
  await wait(() => !$('dialog.modal'), 'the dialog closed');
};
click(await action(DOCX, 'structured'));
const blocks = await wait(() => $('dialog.modal .attachment-blocks'), 'the paragraphs');
await shot('blocks');
out.blocks = [...blocks.children].map((b) => [b.tagName.toLowerCase(), b.textContent]);
await closeDialog();
click(await action(XLSX, 'structured'));
const grid = await wait(() => $('dialog.modal table.attachment-grid'), 'the grid');
await shot('grid');
out.grid = [...grid.rows].map((r) => [...r.cells].map((c) => c.textContent));
await closeDialog();
click(await action(DOCX, 'text'));
out.text = await wait(() => $('dialog.modal pre.attachment-text')?.textContent, 'the stored text');
await closeDialog();
return out;
