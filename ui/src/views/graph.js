// The note graph: every note a point, every link a line. Points can be
// dragged; the layout is kept per vault (graph_layout_write) and read back
// at the next visit, and recomputed when none is stored.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { resolveLink } from '../core/links.js';
import { circleLayout, layoutText, parseLayout } from '../core/palette.js';

const NS = 'http://www.w3.org/2000/svg';
const W = 600, H = 420;

function svg(tag, attrs = {}) {
  const node = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

function mount(ctx) {
  const canvas = svg('svg', { id: 'graph-canvas', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Note graph' });
  const status = el('p', { id: 'graph-status', class: 'muted small' });
  let positions = {};
  let dirty = false;

  const save = async () => {
    if (!dirty) return;
    try {
      await ctx.call('graph-layout', 'graph_layout_write', { payload: layoutText(positions) });
      dirty = false;
      status.textContent = 'Layout saved.';
    } catch (e) { ctx.fail(e); }
  };

  const draw = async () => {
    if (!ctx.state.get('unlocked')) return;
    const notes = ctx.state.get('notes') ?? [];
    let edges = [];
    try { edges = (await ctx.call('vault-indices', 'vault_indices_all_edges', {})) ?? []; } catch (e) { ctx.fail(e); }
    positions = circleLayout(notes.map((n) => n.id), W, H, positions);
    const lines = [];
    for (const [from, list] of edges) {
      for (const e of list) {
        if (e.targetKind !== 'note') continue;
        const to = resolveLink(e.titleKey, notes)?.id;
        if (to && positions[from] && positions[to]) lines.push([from, to]);
      }
    }
    canvas.replaceChildren();
    const lineNodes = lines.map(([a, b]) => {
      const l = svg('line', { class: 'graph-edge', 'data-from': a, 'data-to': b });
      canvas.append(l);
      return l;
    });
    const place = () => lineNodes.forEach((l) => {
      const [x1, y1] = positions[l.dataset.from];
      const [x2, y2] = positions[l.dataset.to];
      l.setAttribute('x1', x1); l.setAttribute('y1', y1); l.setAttribute('x2', x2); l.setAttribute('y2', y2);
    });
    for (const n of notes) {
      const [x, y] = positions[n.id];
      const g = svg('g', { class: 'graph-node', 'data-id': n.id, tabindex: '0', transform: `translate(${x},${y})` });
      const label = svg('text', { x: 8, y: 4 });
      label.textContent = n.title || 'Untitled';
      g.append(svg('circle', { r: 6 }), label);
      let drag = null;
      g.addEventListener('pointerdown', (e) => { drag = { x: e.clientX, y: e.clientY, at: positions[n.id] }; g.setPointerCapture(e.pointerId); });
      g.addEventListener('pointermove', (e) => {
        if (!drag) return;
        const scale = W / (canvas.clientWidth || W);
        positions[n.id] = [Math.round(drag.at[0] + (e.clientX - drag.x) * scale), Math.round(drag.at[1] + (e.clientY - drag.y) * scale)];
        g.setAttribute('transform', `translate(${positions[n.id][0]},${positions[n.id][1]})`);
        place();
      });
      g.addEventListener('pointerup', () => { if (drag) { drag = null; dirty = true; save(); } });
      g.addEventListener('dblclick', () => ctx.openNote(n.id));
      g.addEventListener('keydown', (e) => { if (e.key === 'Enter') ctx.openNote(n.id); });
      canvas.append(g);
    }
    place();
    status.textContent = notes.length ? `${notes.length} notes, ${lines.length} links` : 'No notes yet';
  };

  const load = async () => {
    if (!ctx.state.get('unlocked')) return;
    try {
      const stored = parseLayout(await ctx.call('graph-layout', 'graph_layout_read', {}));
      positions = stored ?? {};
      if (!stored) status.textContent = 'Layout computed.';
    } catch (e) { ctx.fail(e); }
    await draw();
  };
  const relayout = button('Lay out again', async () => { positions = {}; dirty = true; await draw(); await save(); },
    { id: 'graph-relayout' });
  ctx.state.watch('indexVersion', draw);
  load();
  return el('div', { id: 'graph-view' }, canvas, el('div', { class: 'row' }, relayout), status);
}

registerView({ id: 'graph', area: 'sidebar', label: 'Graph', order: 45, mount });
