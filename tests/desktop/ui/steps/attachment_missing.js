// An attachment listed whose file is not on this device, in the real
// window: its contents are asked for, and the status line says why they
// cannot be shown.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-attachments'), 'the attachments tab'));
click(await wait(() => $(`#attachment-list li[data-id="${ATTACHMENT}"] [data-action="structured"]`), 'the contents action'));
await wait(() => $('#status')?.dataset.kind === 'error' || $('dialog.modal'), 'the status line');
await shot('missing');
out.status = $('#status').textContent;
out.kind = $('#status').dataset.kind;
out.dialog = Boolean($('dialog.modal'));
return out;
