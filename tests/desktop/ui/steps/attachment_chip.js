// A file attached to the open note shows in the rendered view as a chip
// with its name (no pictograph the fonts may lack), and a click on it opens
// the attachment.
const out = {};
takeDialogs();
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().includes('Cargo'), 'the note opened');
click(await wait(() => $('#tab-attachments'), 'the attachments tab'));
answerDialog(FILE);
click(await wait(() => $('#attachment-choose'), 'the file button'));
click(await wait(() => $('#attachment-list li.attachment [data-action=insert]'), 'the attachment listed'));
const chip = await wait(() => $('#preview .attachment-chip'), 'the chip in the rendered view');
out.chipText = chip.textContent;
await shotThemes('chip');
click(chip);
out.opened = await wait(() => $('dialog.modal')?.getAttribute('aria-label'), 'the attachment opened', 10000).catch(() => null);
await shotThemes('chip-opened');
return out;
