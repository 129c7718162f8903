// Others' carets and selections drawn inside the editor text. A peer's
// position comes in the coordinates of the text it holds (UTF-16 units, as
// CodeMirror counts); it is placed again whenever a frame arrives or others'
// edits were taken, and mapped through what is typed here in between, so a
// caret after the typing moves with its text.
import { MapMode, StateEffect, StateField } from '@codemirror/state';
import { Decoration, EditorView, WidgetType } from '@codemirror/view';

const HUES = [210, 20, 130, 280, 50, 330];

// One hue per actor, the same in every window.
export function caretHue(actor) {
  let h = 0;
  for (let i = 0; i < actor.length; i++) h = (h * 31 + actor.charCodeAt(i)) >>> 0;
  return HUES[h % HUES.length];
}

// A position inside a text of `length` units: within it, and never between
// the two halves of a character outside the BMP (`codeAt(i)` reads unit i).
export function clampPosition(pos, length, codeAt) {
  let p = Math.max(0, Math.min(Math.trunc(pos), length));
  if (p > 0 && p < length) {
    const before = codeAt(p - 1), after = codeAt(p);
    if (before >= 0xd800 && before <= 0xdbff && after >= 0xdc00 && after <= 0xdfff) p -= 1;
  }
  return p;
}

// Each peer with a known caret: where its caret and selection fall, ordered
// by position. Peers are a Map of actor id → { label, cursor, selection }.
export function caretSpots(peers, length, codeAt) {
  const out = [];
  for (const [actor, p] of peers) {
    const raw = typeof p.cursor === 'number' ? p.cursor : p.selection?.head;
    if (typeof raw !== 'number') continue;
    const head = clampPosition(raw, length, codeAt);
    let from = head, to = head;
    if (p.selection && typeof p.selection.anchor === 'number' && typeof p.selection.head === 'number') {
      const a = clampPosition(p.selection.anchor, length, codeAt), b = clampPosition(p.selection.head, length, codeAt);
      from = Math.min(a, b);
      to = Math.max(a, b);
    }
    out.push({ actor, label: p.label ?? 'Someone', head, from, to, hue: caretHue(actor) });
  }
  return out.sort((x, y) => x.head - y.head || (x.actor < y.actor ? -1 : 1));
}

class CaretWidget extends WidgetType {
  constructor(spot) { super(); this.spot = spot; }
  eq(other) { return other.spot.actor === this.spot.actor && other.spot.label === this.spot.label; }
  toDOM() {
    const caret = document.createElement('span');
    caret.className = 'cm-peer-caret';
    caret.dataset.actor = this.spot.actor;
    caret.dataset.label = this.spot.label;
    caret.setAttribute('aria-label', `${this.spot.label}'s caret`);
    // The name is drawn by the style, so it is no part of the line's text.
    caret.style.setProperty('--peer-colour', `hsl(${this.spot.hue} 70% 45%)`);
    return caret;
  }
  ignoreEvent() { return true; }
}

const setCarets = StateEffect.define();

function decorations(spots) {
  const ranges = [];
  for (const s of spots) {
    if (s.to > s.from) {
      ranges.push(Decoration.mark({
        class: 'cm-peer-selection',
        attributes: { style: `background-color: hsl(${s.hue} 70% 60% / 0.25)`, 'data-actor': s.actor },
      }).range(s.from, s.to));
    }
    ranges.push(Decoration.widget({ widget: new CaretWidget(s), side: 1 }).range(s.head));
  }
  return Decoration.set(ranges, true);
}

// The spots themselves are kept and mapped (text deleted around a caret
// leaves it where the deletion was); the decorations follow from them.
const caretField = StateField.define({
  create: () => ({ spots: [], deco: Decoration.none }),
  update(value, tr) {
    let spots = value.spots;
    if (tr.docChanged && spots.length) {
      const map = (pos, assoc) => tr.changes.mapPos(pos, assoc, MapMode.Simple);
      spots = spots.map((s) => ({ ...s, head: map(s.head, 1), from: map(s.from, 1), to: map(s.to, -1) }))
        .map((s) => (s.to < s.from ? { ...s, to: s.from } : s));
    }
    for (const e of tr.effects) if (e.is(setCarets)) spots = e.value;
    return spots === value.spots ? value : { spots, deco: decorations(spots) };
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.deco),
});

const caretTheme = EditorView.baseTheme({
  '.cm-peer-caret': {
    position: 'relative', borderLeft: '2px solid var(--peer-colour)', marginLeft: '-1px', marginRight: '-1px', pointerEvents: 'none',
  },
  // Below the caret: above it the first line's name would be cut off.
  '.cm-peer-caret::after': {
    content: 'attr(data-label)', position: 'absolute', top: '100%', left: '-2px', padding: '0 3px', fontSize: '0.7em',
    lineHeight: '1.2em', color: 'white', backgroundColor: 'var(--peer-colour)', whiteSpace: 'nowrap',
    borderRadius: '0 2px 2px 2px', opacity: '0.85', zIndex: '5',
  },
});

// The carets where they stand now: { actor, head, from, to }.
export function caretPositions(state) {
  return (state.field(caretField, false)?.spots ?? []).map(({ actor, head, from, to }) => ({ actor, head, from, to }));
}

// The field that holds the carets, for a state made without a view.
export const peerCaretExtension = [caretField, caretTheme];

// What a transaction carries to place `peers` over `state`'s text.
export function placeCarets(state, peers) {
  const doc = state.doc;
  const codeAt = (i) => doc.sliceString(i, i + 1).charCodeAt(0);
  return { effects: setCarets.of(caretSpots(peers, doc.length, codeAt)) };
}

// Installs the carets in a view; the answer places the given peers.
export function peerCarets(view) {
  view.dispatch({ effects: StateEffect.appendConfig.of(peerCaretExtension) });
  return (peers) => view.dispatch(placeCarets(view.state, peers));
}
