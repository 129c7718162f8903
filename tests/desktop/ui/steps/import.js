// The import view: another vault opened as a source with its password, one
// of its notes picked and imported into the unlocked vault, the source closed.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed');
click('#open-settings');
click(await wait(() => $('#tab-import'), 'the import tab'));
const pick = await wait(() => $(`#import-vault option[value="${SOURCE}"]`), 'the source vault offered');
$('#import-vault').value = pick.value;
type('#import-secret', SOURCE_PASSWORD);
click('#import-open');
const box = await wait(() => $(`#import-notes input[data-note="${SOURCE_NOTE}"]`), 'the source note listed');
out.listed = $$('#import-notes input[data-note]').map((b) => b.dataset.note);
await shot('import-source');
box.checked = true;
click('#import-notes-run');
await wait(() => $('#import-status').textContent === 'Imported 1 notes.', 'the note imported');
click('#import-close');
await wait(() => $('#import-status').textContent === 'Source closed.', 'the source closed');
await shot('import-done');
out.notes = await ipc('plugin:notes|note_list', {});
out.sourceKind = await ipc('plugin:vault-unlock|vault_slot_kind', { vaultId: SOURCE });
return out;
