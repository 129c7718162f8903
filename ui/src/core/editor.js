// The Markdown editor: CodeMirror 6 with its Markdown language, wikilink and
// tag completion from the vault, and spell marks.
import { EditorView, basicSetup } from 'codemirror';
import { Compartment, EditorState, StateEffect, StateField } from '@codemirror/state';
import { Decoration, keymap } from '@codemirror/view';
import { markdown } from '@codemirror/lang-markdown';
import { autocompletion } from '@codemirror/autocomplete';
import { completeTitles, linkCompletionChange } from './links.js';

const setSpell = StateEffect.define();
const spellField = StateField.define({
  create: () => Decoration.none,
  update(marks, tr) {
    marks = marks.map(tr.changes);
    for (const e of tr.effects) if (e.is(setSpell)) marks = e.value;
    return marks;
  },
  provide: (f) => EditorView.decorations.from(f),
});
const misspelt = Decoration.mark({ class: 'cm-misspelt' });

// Applies a chosen link name (see linkCompletionChange).
const closeLink = (label) => (view, completion, from, to) => {
  const c = linkCompletionChange(from, to, label, view.state.sliceDoc(to, to + 2));
  view.dispatch({ changes: { from: c.from, to: c.to, insert: c.insert }, selection: { anchor: c.cursor }, userEvent: 'input.complete' });
};

export function createEditor(parent, { onChange, onSave, notes, tags, anchors }) {
  const complete = async (context) => {
    // [[Title#heading or [[Title#^block: the headings or anchors of that note.
    const inner = context.matchBefore(/\[\[[^\]\n|#]+#\^?[^\]\n|#]*/);
    if (inner && anchors) {
      const [title, rest] = inner.text.slice(2).split('#');
      const block = rest.startsWith('^');
      const found = await anchors(title, block);
      return { from: inner.to - rest.length + (block ? 1 : 0), filter: true,
        options: found.map((a) => ({ label: a.label, detail: a.detail, apply: closeLink(a.label), type: block ? 'constant' : 'property' })) };
    }
    const link = context.matchBefore(/\[\[[^\]\n|#]*/);
    if (link) {
      const prefix = link.text.slice(2);
      return { from: link.from + 2, filter: false,
        options: completeTitles(prefix, notes()).map((n) => ({ label: n.title, apply: closeLink(n.title), detail: n.folder || undefined, type: 'text' })) };
    }
    const tag = context.matchBefore(/(^|\s)#[\p{L}\p{N}_\-/]*/u);
    if (tag && tag.text.trim().length > 0) {
      const start = tag.from + tag.text.indexOf('#') + 1;
      const prefix = tag.text.slice(tag.text.indexOf('#') + 1).toLowerCase();
      return { from: start, filter: false,
        options: tags().filter((t) => t.toLowerCase().startsWith(prefix)).slice(0, 30).map((t) => ({ label: t, type: 'keyword' })) };
    }
    return null;
  };
  // Off while no note is open: keys typed then would go nowhere.
  const editable = new Compartment();
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: '',
      extensions: [
        basicSetup,
        editable.of([EditorView.editable.of(false), EditorState.readOnly.of(true)]),
        markdown(),
        EditorView.lineWrapping,
        autocompletion({ override: [complete], activateOnTyping: true }),
        spellField,
        keymap.of([{ key: 'Mod-s', preventDefault: true, run: () => { onSave(); return true; } }]),
        EditorView.updateListener.of((u) => { if (u.docChanged) onChange(u); }),
        EditorView.contentAttributes.of({ 'aria-label': 'Note text', spellcheck: 'false' }),
      ],
    }),
  });
  return {
    view,
    get text() { return view.state.doc.toString(); },
    set(text) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, effects: setSpell.of(Decoration.none) });
    },
    focus: () => view.focus(),
    setEditable(on) {
      view.dispatch({ effects: editable.reconfigure([EditorView.editable.of(on), EditorState.readOnly.of(!on)]) });
    },
    // The cursor after the last character, where a new line of the body goes.
    cursorToEnd() {
      const end = view.state.doc.length;
      view.dispatch({ selection: { anchor: end }, effects: EditorView.scrollIntoView(end) });
    },
    // Scrolls to a 0-based line and puts the cursor there.
    goToLine(line) {
      const n = Math.max(1, Math.min(view.state.doc.lines, line + 1));
      const pos = view.state.doc.line(n).from;
      view.dispatch({ selection: { anchor: pos }, effects: EditorView.scrollIntoView(pos, { y: 'center' }) });
    },
    // Marks the given words wherever they stand as whole words.
    markWords(words) {
      if (!words.size) { view.dispatch({ effects: setSpell.of(Decoration.none) }); return; }
      const text = view.state.doc.toString();
      const ranges = [];
      for (const m of text.matchAll(/[\p{L}'’]+/gu)) if (words.has(m[0])) ranges.push(misspelt.range(m.index, m.index + m[0].length));
      view.dispatch({ effects: setSpell.of(Decoration.set(ranges, true)) });
    },
    wordAt(pos) {
      const w = view.state.wordAt(pos);
      return w ? { from: w.from, to: w.to, text: view.state.sliceDoc(w.from, w.to) } : null;
    },
    replace(from, to, insert) { view.dispatch({ changes: { from, to, insert } }); },
    destroy: () => view.destroy(),
  };
}
