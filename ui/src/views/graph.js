// The note graph: every note a point, every link a line. Points can be
// dragged; the layout is kept per vault (graph_layout_write) and read back
// at the next visit, and laid out anew when none is stored. It opens in
// the main pane as well, zooms, keeps to a folder or a tag, or to the open
// note and its neighbours, and its labels keep a readable size on screen.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { fold } from '../core/indexer.js';
import { resolveLink } from '../core/links.js';
import { layoutText, parseLayout } from '../core/palette.js';

const NS = 'http://www.w3.org/2000/svg';
const W = 600, H = 420;
// Labels at least this many screen pixels high, whatever the zoom.
const LABEL_PX = 12;

// A spread-out layout for the notes without a stored position: a few
// rounds of pushing points apart and pulling linked ones together, from
// points on a spiral (the same result for the same notes).
export function spreadLayout(ids, links, known = {}) {
  const out = { ...known };
  const free = ids.filter((id) => !out[id]);
  if (!free.length) return out;
  const size = Math.max(W, 90 * Math.sqrt(ids.length));
  const cx = W / 2, cy = H / 2;
  const p = new Map(ids.map((id, i) => [id, out[id] ? [...out[id]] : [cx + Math.cos(i * 2.39996) * size * 0.45 * Math.sqrt((i + 1) / ids.length), cy + Math.sin(i * 2.39996) * size * 0.45 * Math.sqrt((i + 1) / ids.length)]]));
  const moving = new Set(free);
  const pts = ids.map((id) => p.get(id));
  const k = size / Math.sqrt(ids.length + 1);
  for (let round = 0; round < 60; round++) {
    const push = pts.map(() => [0, 0]);
    for (let a = 0; a < pts.length; a++) {
      for (let b = a + 1; b < pts.length; b++) {
        const dx = pts[a][0] - pts[b][0], dy = pts[a][1] - pts[b][1];
        const d2 = Math.max(dx * dx + dy * dy, 1);
        const f = (k * k) / d2;
        push[a][0] += dx * f; push[a][1] += dy * f; push[b][0] -= dx * f; push[b][1] -= dy * f;
      }
    }
    const index = new Map(ids.map((id, i) => [id, i]));
    for (const [x, y] of links) {
      const a = index.get(x), b = index.get(y);
      if (a === undefined || b === undefined) continue;
      const dx = pts[a][0] - pts[b][0], dy = pts[a][1] - pts[b][1];
      const d = Math.sqrt(dx * dx + dy * dy) || 1;
      push[a][0] -= (dx * d) / k; push[a][1] -= (dy * d) / k; push[b][0] += (dx * d) / k; push[b][1] += (dy * d) / k;
    }
    const step = k * 0.1 * (1 - round / 60);
    ids.forEach((id, i) => {
      if (!moving.has(id)) return;
      const len = Math.hypot(push[i][0], push[i][1]) || 1;
      pts[i][0] += (push[i][0] / len) * Math.min(step, len);
      pts[i][1] += (push[i][1] / len) * Math.min(step, len);
    });
  }
  for (const id of free) out[id] = p.get(id).map(Math.round);
  return out;
}

function svg(tag, attrs = {}) {
  const node = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

function mount(ctx) {
  const canvas = svg('svg', { id: 'graph-canvas', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Note graph' });
  const status = el('p', { id: 'graph-status', class: 'muted small' });
  const folderPick = el('select', { id: 'graph-folder' }, el('option', { value: '' }, 'Every folder'));
  const tagPick = el('select', { id: 'graph-tag' }, el('option', { value: '' }, 'Every tag'));
  const local = el('input', { type: 'checkbox', id: 'graph-local' });
  let positions = {};
  let dirty = false;
  // The part of the graph shown: its box in graph units.
  let view = null;
  let taggedIds = null;
  // Set while the view is the fitted one (no zoom since): a resized pane
  // fits the graph again.
  let fitted = false;
  const setView = (v) => {
    view = v;
    canvas.setAttribute('viewBox', `${v.x} ${v.y} ${v.w} ${v.h}`);
    fitLabels();
  };
  // Graph units a screen pixel spans: the drawing is scaled to fit both the
  // canvas's width and its height, so the tighter of the two rules.
  const unitNow = () => {
    if (!view) return 1;
    const cw = canvas.clientWidth || view.w, ch = canvas.clientHeight || view.h;
    return Math.max(view.w / cw, view.h / ch);
  };
  // Labels and points keep their size on screen: sized in graph units by
  // the units a screen pixel spans now.
  const fitLabels = () => {
    const unit = unitNow();
    canvas.style.setProperty('--graph-label', `${LABEL_PX * unit}px`);
    canvas.style.setProperty('--graph-dot', `${5 * unit}`);
    for (const c of canvas.querySelectorAll('circle')) c.setAttribute('r', String(5 * unit));
    for (const t of canvas.querySelectorAll('text')) t.setAttribute('x', String(8 * unit));
  };
  // The view that shows every point given, with room on screen for the
  // dots and the labels to their right, in the canvas's own proportions.
  let fitPoints = [];
  const fit = () => {
    const cw = canvas.clientWidth || W, ch = canvas.clientHeight || H;
    if (!fitPoints.length) { fitted = true; setView({ x: 0, y: 0, w: W, h: H }); return; }
    const xs = fitPoints.map((p) => p[0]), ys = fitPoints.map((p) => p[1]);
    const minX = Math.min(...xs), maxX = Math.max(...xs), minY = Math.min(...ys), maxY = Math.max(...ys);
    const padLeft = 24, padRight = 160, padY = 24;  // screen pixels
    const unit = Math.max((maxX - minX) / Math.max(cw - padLeft - padRight, 40), (maxY - minY) / Math.max(ch - 2 * padY, 40), 0.5);
    const w = cw * unit, h = ch * unit;
    const x = (minX + maxX) / 2 - w / 2 + ((padRight - padLeft) / 2) * unit, y = (minY + maxY) / 2 - h / 2;
    fitted = true;
    setView({ x, y, w, h });
  };
  // Zooms by `by` keeping the graph point under (clientX, clientY) where
  // it is on screen; the centre of the canvas without a pointer.
  const zoom = (by, at = null) => {
    if (!view) return;
    const rect = canvas.getBoundingClientRect();
    const unit = unitNow();
    // The drawing is centred in the canvas (xMidYMid), so a screen point
    // maps to the graph from the canvas's centre.
    const px = at ? at.x - (rect.left + rect.width / 2) : 0, py = at ? at.y - (rect.top + rect.height / 2) : 0;
    const gx = view.x + view.w / 2 + px * unit, gy = view.y + view.h / 2 + py * unit;
    const w = view.w / by, h = view.h / by;
    fitted = false;
    setView({ x: gx - px * (unit / by) - w / 2, y: gy - py * (unit / by) - h / 2, w, h });
  };
  new ResizeObserver(() => { if (fitted) fit(); else fitLabels(); }).observe(canvas);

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
    const all = (ctx.state.get('notes') ?? []).filter((n) => !n.trashed);
    let edges = [];
    try { edges = (await ctx.call('vault-indices', 'vault_indices_all_edges', {})) ?? []; } catch (e) { ctx.fail(e); }
    const known = new Set(all.map((n) => n.id));
    const allLines = [];
    for (const [from, list] of edges) {
      for (const e of list) {
        if (e.targetKind !== 'note' || !known.has(from)) continue;
        const to = resolveLink(e.titleKey, all)?.id;
        if (to) allLines.push([from, to]);
      }
    }
    positions = spreadLayout(all.map((n) => n.id), allLines, positions);
    // What is shown: a folder, a tag, or the open note and its neighbours.
    const folder = folderPick.value;
    let notes = all.filter((n) => (!folder || n.folder === folder || n.folder.startsWith(`${folder}/`)) && (!taggedIds || taggedIds.has(n.id)));
    const open = ctx.state.get('noteId');
    if (local.checked && open) {
      const near = new Set([open]);
      for (const [a, b] of allLines) { if (a === open) near.add(b); if (b === open) near.add(a); }
      notes = notes.filter((n) => near.has(n.id));
    }
    const shownIds = new Set(notes.map((n) => n.id));
    const lines = allLines.filter(([a, b]) => shownIds.has(a) && shownIds.has(b));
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
      const label = svg('text', { x: 8, y: 0, 'dominant-baseline': 'middle' });
      label.textContent = n.title || 'Untitled';
      g.append(svg('circle', { r: 6 }), label);
      let drag = null;
      g.addEventListener('pointerdown', (e) => { drag = { x: e.clientX, y: e.clientY, at: positions[n.id] }; g.setPointerCapture(e.pointerId); });
      g.addEventListener('pointermove', (e) => {
        if (!drag) return;
        const scale = unitNow();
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
    // The view takes in every point shown.
    fitPoints = notes.map((n) => positions[n.id]);
    fit();
    status.textContent = notes.length ? `${notes.length} notes, ${lines.length} links` : 'No notes yet';
    canvas.dataset.drawn = String((Number(canvas.dataset.drawn) || 0) + 1);
  };
  const fillPicks = () => {
    const folders = [...new Set((ctx.state.get('notes') ?? []).filter((n) => !n.trashed).map((n) => n.folder).filter(Boolean))].sort();
    const keep = folderPick.value;
    folderPick.replaceChildren(el('option', { value: '' }, 'Every folder'), ...folders.map((f) => el('option', { value: f }, f)));
    folderPick.value = folders.includes(keep) ? keep : '';
    const tags = ctx.state.get('tags') ?? [];
    const keepTag = tagPick.value;
    tagPick.replaceChildren(el('option', { value: '' }, 'Every tag'), ...tags.map((t) => el('option', { value: t }, `#${t}`)));
    tagPick.value = tags.includes(keepTag) ? keepTag : '';
  };
  folderPick.addEventListener('change', draw);
  tagPick.addEventListener('change', async () => {
    taggedIds = null;
    if (tagPick.value) {
      try { taggedIds = new Set((await ctx.call('vault-indices', 'vault_indices_by_tag', { foldedTag: fold(tagPick.value) })) ?? []); } catch (e) { ctx.fail(e); }
    }
    draw();
  });
  local.addEventListener('change', draw);
  ctx.state.watch('noteId', () => { if (local.checked) draw(); });
  ctx.state.watch('notes', fillPicks);
  ctx.state.watch('tags', fillPicks);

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
  // In the main pane, over the editor, and back into its tab.
  const root = el('div', { id: 'graph-view' });
  let home = null;
  const wide = button('Open in the main pane', () => {
    const area = document.querySelector('.editor-area');
    if (!root.classList.contains('wide') && area) {
      home = root.parentNode;
      area.append(root);
      root.classList.add('wide');
      wide.textContent = 'Back to the side panel';
    } else if (home) {
      home.append(root);
      root.classList.remove('wide');
      wide.textContent = 'Open in the main pane';
    }
    fit();
  }, { id: 'graph-wide' });
  canvas.addEventListener('wheel', (e) => { e.preventDefault(); zoom(e.deltaY < 0 ? 1.2 : 1 / 1.2, { x: e.clientX, y: e.clientY }); }, { passive: false });
  load();
  fillPicks();
  root.append(el('div', { class: 'row small' }, wide, relayout,
    button('+', () => zoom(1.25), { id: 'graph-zoom-in', 'aria-label': 'Zoom in' }),
    button('−', () => zoom(0.8), { id: 'graph-zoom-out', 'aria-label': 'Zoom out' })),
  el('div', { class: 'row small' }, field('Folder', folderPick), field('Tag', tagPick),
    el('label', { class: 'check' }, local, ' Only the open note and its links')), canvas, status);
  return root;
}

registerView({ id: 'graph', area: 'sidebar', label: 'Graph', order: 45, mount });
