// A spreadsheet of inline-string cells attached to the open note through the
// file dialog and embedded in it: its Contents show the cells' text, and a
// search for one of its words finds the note with a hit naming the file.
const out = {};
takeDialogs();
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().includes('Colony'), 'the note opened');
click(await wait(() => $('#tab-attachments'), 'the attachments tab'));
answerDialog(FILE);
click(await wait(() => $('#attachment-choose'), 'the file button'));
const item = await wait(() => $('#attachment-list li.attachment'), 'the sheet listed');
click(item.querySelector('[data-action=insert]'));
await wait(async () => (await ipc('plugin:notes|note_read', { noteId: NOTE })).includes('![[att:'), 'the embed saved');
click(item.querySelector('[data-action=structured]'));
const grid = await wait(() => $('dialog.modal table.attachment-grid'), 'the grid');
out.grid = [...grid.rows].map((r) => [...r.cells].map((c) => c.textContent));
await shotThemes('sheet-grid');
click($$('dialog.modal button').find((b) => b.textContent === 'Close'));
await wait(() => !$('dialog.modal'), 'the grid closed');
click('#tab-search');
for (const word of ['kittiwake', 'petrel']) {
  $('#search-info').textContent = '';
  type('#search-input', word);
  await wait(() => $('#search-info').textContent, `the search for ${word} answered`);
  out[word] = $$('#search-results li').map((li) => ({ note: li.dataset.id, title: li.querySelector('strong')?.textContent, badge: li.querySelector('.badge')?.textContent ?? null }));
}
await shotThemes('sheet-search');
return out;
