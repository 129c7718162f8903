// The graph tab draws the notes and keeps its layout; a palette file is
// imported on the themes page and applied to the page; a view manifest is
// read on the saved-views page; the open note is staged as the workspace.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().startsWith('# Harbour'), 'the note opened');
click('#tab-graph');
out.nodes = await wait(() => $$('#graph-canvas .graph-node').length === 2 && 2, 'the graph drawn');
out.edges = await wait(() => $$('#graph-canvas .graph-edge').length, 'the link drawn');
click('#graph-relayout');
out.layout = await wait(async () => await ipc('plugin:graph-layout|graph_layout_read', {}), 'the layout saved');
await shot('graph');
click('#open-settings');
click(await wait(() => $('#tab-themes'), 'the themes tab'));
const file = await wait(() => $('#themes-file'), 'the palette field');
const picked = new DataTransfer();
picked.items.add(new File([PALETTE], 'dusk.json', { type: 'application/json' }));
file.files = picked.files;
click('#themes-import');
click(await wait(() => $('dialog [data-role=confirm]'), 'the name question'));
const row = await wait(() => $('#themes-list li[data-name="dusk"]'), 'the theme listed');
click(row.querySelector('[data-role=apply]'));
out.paper = await wait(() => document.documentElement.style.getPropertyValue('--paper'), 'the palette applied');
out.hidden = document.documentElement.style.getPropertyValue('--_hidden');
await shot('themes');
click('#tab-view-manifests');
type(await wait(() => $('#manifest-path'), 'the manifest path'), MANIFEST);
click('#manifest-import');
out.manifest = JSON.parse(await wait(() => !$('#manifest-read').hidden && $('#manifest-read').textContent, 'the view shown'));
await shot('manifest');
return out;
