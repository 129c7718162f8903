// The graph of a vault of COUNT notes in the main pane: how long it takes
// to draw (printed, not judged), every label's height on screen, the zoom,
// the folder and tag filters and a note's own graph.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace') && (ctx_notes() >= COUNT), 'the notes listed', 120000);
function ctx_notes() { return Number(/of (\d+) notes/.exec($('#note-count')?.textContent ?? '')?.[1] ?? 0); }
click('#tab-graph');
// The links are known once the index has every note.
await wait(() => /, (\d+) links/.test($('#graph-status').textContent) && Number(/, (\d+) links/.exec($('#graph-status').textContent)[1]) >= COUNT - 1, 'the links drawn', 120000);
const labelHeights = () => $$('#graph-canvas .graph-node text').map((t) => t.getBoundingClientRect().height);
const drawnOnce = async (act) => {
  const before = Number($('#graph-canvas').dataset.drawn);
  const t0 = performance.now();
  act();
  await wait(() => Number($('#graph-canvas').dataset.drawn) > before, 'drawn again');
  await frames();
  return Math.round(performance.now() - t0);
};
click('#graph-wide');
await frames();
out.wide = $('#graph-view').parentElement.classList.contains('editor-area');
out.drawMs = await drawnOnce(() => click('#graph-relayout'));
out.nodes = $$('#graph-canvas .graph-node').length;
out.minLabel = Math.min(...labelHeights());
await shot('graph-200');
const box = () => $('#graph-canvas').getAttribute('viewBox').split(' ').map(Number);
const w0 = box()[2];
click('#graph-zoom-in');
await frames();
out.zoomed = box()[2] < w0;
out.minLabelZoomed = Math.min(...labelHeights());
await shot('graph-zoomed');
const pick = async (q, value) => { const s = $(q); s.value = value; s.dispatchEvent(new Event('change', { bubbles: true })); };
await drawnOnce(() => pick('#graph-folder', 'Bay'));
out.inBay = $$('#graph-canvas .graph-node').length;
await drawnOnce(() => pick('#graph-folder', ''));
await pick('#graph-tag', 'pier');
await wait(() => $$('#graph-canvas .graph-node').length < out.nodes, 'the tag filter');
out.tagged = $$('#graph-canvas .graph-node').length;
await drawnOnce(() => pick('#graph-tag', ''));
// One note's own graph: it and the notes it links with.
ctx_open();
function ctx_open() { $$('#graph-canvas .graph-node').find((g) => g.textContent === 'Note 10')?.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); }
await wait(() => $('#note-title').textContent === 'Note 10', 'note 10 open');
await drawnOnce(() => click('#graph-local'));
out.local = $$('#graph-canvas .graph-node text').map((t) => t.textContent).sort();
await shot('graph-local');
return out;
