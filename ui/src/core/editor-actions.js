// What the editor's formatting actions do to the text (see editor-items.js
// for their ids, labels and keys): marks around the selection, a prefix on
// each selected line, a block inserted.
import { EditorSelection } from '@codemirror/state';

// Marks around each selection, or off again when they are already there;
// an empty selection gets the pair with the cursor inside.
function wrap(view, open, close = open) {
  const { state } = view;
  view.dispatch(state.changeByRange((range) => {
    const before = state.sliceDoc(range.from - open.length, range.from);
    const after = state.sliceDoc(range.to, range.to + close.length);
    if (before === open && after === close) {
      return { changes: [{ from: range.from - open.length, to: range.from }, { from: range.to, to: range.to + close.length }],
        range: EditorSelection.range(range.from - open.length, range.to - open.length) };
    }
    return { changes: [{ from: range.from, insert: open }, { from: range.to, insert: close }],
      range: EditorSelection.range(range.from + open.length, range.to + open.length) };
  }), { userEvent: 'input.format', scrollIntoView: true });
  view.focus();
  return true;
}

// `prefix` put before every selected line (a line's own list or heading
// marker replaced), or taken off when every line has it.
function linePrefix(view, prefix, marker = /^(#{1,6} |> |- \[[ xX]\] |[-*+] |\d+[.)] )/) {
  const { state } = view;
  const lines = [];
  for (const r of state.selection.ranges) {
    for (let n = state.doc.lineAt(r.from).number; n <= state.doc.lineAt(r.to).number; n++) if (!lines.includes(n)) lines.push(n);
  }
  const all = lines.every((n) => state.doc.line(n).text.startsWith(prefix));
  const changes = lines.map((n) => {
    const line = state.doc.line(n);
    const had = line.text.match(marker)?.[0] ?? '';
    return { from: line.from, to: line.from + had.length, insert: all ? '' : prefix };
  });
  // A cursor at a line's start goes after the new prefix.
  const set = state.changes(changes);
  view.dispatch({ changes: set, selection: state.selection.map(set, 1), userEvent: 'input.format', scrollIntoView: true });
  view.focus();
  return true;
}

function block(view, make) {
  const { state } = view;
  const r = state.selection.main;
  const text = make(state.sliceDoc(r.from, r.to));
  const line = state.doc.lineAt(r.from);
  const lead = r.from === line.from ? '' : '\n';
  view.dispatch({ changes: { from: r.from, to: r.to, insert: lead + text.insert },
    selection: { anchor: r.from + lead.length + text.cursor }, userEvent: 'input.format', scrollIntoView: true });
  view.focus();
  return true;
}

export const ACTION_RUNS = {
  bold: (v) => wrap(v, '**'),
  italic: (v) => wrap(v, '*'),
  strikethrough: (v) => wrap(v, '~~'),
  code: (v) => wrap(v, '`'),
  link: (v) => wrap(v, '[[', ']]'),
  'heading-1': (v) => linePrefix(v, '# '),
  'heading-2': (v) => linePrefix(v, '## '),
  'heading-3': (v) => linePrefix(v, '### '),
  'bullet-list': (v) => linePrefix(v, '- '),
  'numbered-list': (v) => linePrefix(v, '1. '),
  task: (v) => linePrefix(v, '- [ ] '),
  quote: (v) => linePrefix(v, '> '),
  'code-block': (v) => block(v, (sel) => ({ insert: `\`\`\`\n${sel}\n\`\`\`\n`, cursor: 4 + sel.length })),
  rule: (v) => block(v, () => ({ insert: '---\n', cursor: 4 })),
};
