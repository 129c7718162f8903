// An earlier version of a note with front matter, previewed in the History
// tab: read at a reading size, its front matter folded under Properties.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().includes('second draft'), 'the note opened');
click(await wait(() => $('#tab-history'), 'the history tab'));
click(await wait(() => $('#history-list li'), 'the version listed'));
out.preview = await wait(() => !$('#history-preview').hidden && $('#history-preview').textContent, 'the preview');
out.fontPx = parseFloat(getComputedStyle($('#history-preview')).fontSize);
out.properties = $('#history-preview-props') && !$('#history-preview-props').hidden ? $('#history-preview-properties').textContent : null;
await shotThemes('history-preview');
return out;
