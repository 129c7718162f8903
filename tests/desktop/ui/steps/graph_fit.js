// A small graph in the side panel and in the main pane at two window
// sizes: every dot and label inside the canvas, every label at least 10
// pixels high; the wheel zooms about the pointer, "+" keeps labels readable.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-graph'), 'the graph tab'));
await wait(() => / 2 links/.test($('#graph-status').textContent), 'the links drawn', 60000);
const measure = () => {
  const c = $('#graph-canvas').getBoundingClientRect();
  const inside = (r) => r.left >= c.left - 0.5 && r.right <= c.right + 0.5 && r.top >= c.top - 0.5 && r.bottom <= c.bottom + 0.5;
  const nodes = $$('#graph-canvas .graph-node');
  return {
    count: nodes.length,
    dotsInside: nodes.every((g) => inside(g.querySelector('circle').getBoundingClientRect())),
    labelsInside: nodes.every((g) => inside(g.querySelector('text').getBoundingClientRect())),
    minLabel: Math.min(...nodes.map((g) => g.querySelector('text').getBoundingClientRect().height)),
    maxLabel: Math.max(...nodes.map((g) => g.querySelector('text').getBoundingClientRect().height)),
    canvas: [Math.round(c.width), Math.round(c.height)],
  };
};
await frames();
out.side = measure();
await shotThemes('graph-side');
click('#graph-wide');
await wait(() => $('#graph-view').classList.contains('wide'), 'the main pane');
await frames(); await frames();
out.wide = measure();
await shotThemes('graph-wide');
// A pane of another shape: the window's editor area made short and wide.
const area = $('.editor-area');
area.style.maxHeight = '260px';
await frames(); await frames();
out.short = measure();
await shot('graph-short');
area.style.maxHeight = '';
await frames(); await frames();
// The wheel over a dot zooms in about it: the dot stays under the pointer.
const dot = $$('#graph-canvas .graph-node circle')[0];
const before = dot.getBoundingClientRect();
const at = { x: before.left + before.width / 2, y: before.top + before.height / 2 };
$('#graph-canvas').dispatchEvent(new WheelEvent('wheel', { deltaY: -100, clientX: at.x, clientY: at.y, bubbles: true, cancelable: true }));
await frames();
const after = dot.getBoundingClientRect();
out.wheelShift = Math.hypot(after.left + after.width / 2 - at.x, after.top + after.height / 2 - at.y);
const viewW = () => Number($('#graph-canvas').getAttribute('viewBox').split(' ')[2]);
const w0 = viewW();
click('#graph-zoom-in');
await frames();
out.zoomedIn = viewW() < w0;
out.zoomedLabel = measure().minLabel;
await shotThemes('graph-zoomed');
return out;
