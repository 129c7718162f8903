// A note with one earlier version: its history lists it, the preview shows
// its text, the restore puts it back in the editor, and a prune removes
// nothing that the limits keep.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText() === '# Tide table\nsecond draft', 'the note opened');
click('#tab-history');
const row = await wait(() => $('#history-list li'), 'the version listed');
out.versions = $$('#history-list li').length;
click(row);
out.preview = await wait(() => !$('#history-preview').hidden && $('#history-preview').textContent, 'the preview');
// The version against the text now, and its size as the note's size.
out.diff = await wait(() => !$('#history-diff').hidden && $$('#history-diff .diff-line').map((d) => `${d.dataset.kind} ${d.textContent.slice(2)}`), 'the diff');
out.sizeShown = await wait(() => /· 24 B( ·|$)/.test(row.textContent) && row.textContent, 'the note size');
await shot('preview');
click('#history-restore');
click(await wait(() => $('dialog [data-role=confirm]'), 'the restore question'));
out.restored = await wait(async () => { const t = await ipc('plugin:notes|note_read', { noteId: NOTE }); return t === '# Tide table\nfirst draft' && t; }, 'the restore');
out.shown = await wait(() => editorText() === '# Tide table\nfirst draft' && editorText(), 'the editor showing it');
out.after = await wait(() => $$('#history-list li').length === 2 && 2, 'the replaced version listed');
// After a click on a version, the arrow keys move along the list.
click($$('#history-list li')[0]);
press($$('#history-list li')[0], 'ArrowDown');
out.arrowMoved = document.activeElement === $$('#history-list li')[1];
press($$('#history-list li')[1], 'ArrowUp');
out.arrowBack = document.activeElement === $$('#history-list li')[0];
click('#history-prune');
out.pruned = await wait(() => status().endsWith('snapshots removed.') && status(), 'the prune');
await shot('restored');
return out;
