// An attachment listed whose file is not on this device, in the real
// window: its contents are asked for, and the status line says why they
// cannot be shown. The status line is shared (the unlock's indexing may
// speak after it), so every sentence it shows is kept.
const out = {};
const said = [];
const line = $('#status');
new MutationObserver(() => said.push({ text: line.textContent, kind: line.dataset.kind }))
  .observe(line, { childList: true, characterData: true, subtree: true, attributes: true });
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-attachments'), 'the attachments tab'));
click(await wait(() => $(`#attachment-list li[data-id="${ATTACHMENT}"] [data-action="structured"]`), 'the contents action'));
const error = await wait(() => said.find((s) => s.kind === 'error') || ($('dialog.modal') && { text: 'a dialog', kind: 'dialog' }),
  'the status line');
await shot('missing');
out.status = error.text;
out.kind = error.kind;
out.dialog = Boolean($('dialog.modal'));
return out;
