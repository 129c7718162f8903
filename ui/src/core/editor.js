// The Markdown editor: CodeMirror 6 with its Markdown language, wikilink and
// tag completion from the vault, and spell marks.
import { Compartment, EditorState, Prec, StateEffect, StateField } from '@codemirror/state';
import {
  Decoration, EditorView, crosshairCursor, drawSelection, dropCursor, highlightActiveLine, highlightActiveLineGutter,
  highlightSpecialChars, keymap, lineNumbers, rectangularSelection,
} from '@codemirror/view';
import { markdown } from '@codemirror/lang-markdown';
import { autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap } from '@codemirror/autocomplete';
import {
  HighlightStyle, bracketMatching, defaultHighlightStyle, foldGutter, foldKeymap, indentOnInput, syntaxHighlighting,
} from '@codemirror/language';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { tags } from '@lezer/highlight';
import { completeTitles, linkCompletionChange } from './links.js';
import { ACTION_RUNS } from './editor-actions.js';
import { vimMode } from './editor-vim.js';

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

// The usual editing setup, with the line numbers apart: they follow the
// vault's preference.
const editingSetup = [
  highlightActiveLineGutter(), highlightSpecialChars(), history(), foldGutter(), drawSelection(), dropCursor(),
  EditorState.allowMultipleSelections.of(true), indentOnInput(), syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
  bracketMatching(), closeBrackets(), rectangularSelection(), crosshairCursor(), highlightActiveLine(), highlightSelectionMatches(),
  keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap, ...completionKeymap]),
];

// Front matter: a first line "---" up to the next "---" (or "...") line is
// one block of its own, shown as front matter, never as a heading under
// its closing line.
const frontmatter = {
  defineNodes: [{ name: 'Frontmatter', block: true, style: tags.meta }],
  parseBlock: [{
    name: 'Frontmatter',
    before: 'HorizontalRule',
    parse(cx, line) {
      if (cx.lineStart !== 0 || line.text.trimEnd() !== '---') return false;
      const from = cx.lineStart;
      while (cx.nextLine()) {
        const t = line.text.trimEnd();
        if (t === '---' || t === '...') {
          const to = cx.lineStart + line.text.length;
          cx.nextLine();
          cx.addElement(cx.elt('Frontmatter', from, to));
          return true;
        }
      }
      cx.addElement(cx.elt('Frontmatter', from, cx.prevLineEnd()));
      return true;
    },
  }],
};

// The editor in the theme's colours: every colour is a palette variable, so
// the built-in themes and a custom one recolour the editor with the page.
const paletteTheme = EditorView.theme({
  '&': { color: 'var(--ink-1)', backgroundColor: 'var(--paper)' },
  '.cm-content': { caretColor: 'var(--ink-0)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--ink-0)' },
  '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, ::selection': { backgroundColor: 'var(--accent-soft)' },
  '.cm-activeLine': { backgroundColor: 'transparent' },
  '.cm-gutters': { backgroundColor: 'var(--paper-2)', color: 'var(--ink-2)', borderRight: '1px solid var(--line-1)' },
  '.cm-activeLineGutter': { backgroundColor: 'var(--paper-3)', color: 'var(--ink-1)' },
  '.cm-foldPlaceholder': { backgroundColor: 'var(--paper-3)', color: 'var(--ink-2)', border: '1px solid var(--line-2)' },
  '.cm-tooltip': { backgroundColor: 'var(--paper)', color: 'var(--ink-1)', border: '1px solid var(--line-2)' },
  '.cm-tooltip-autocomplete > ul > li[aria-selected]': { backgroundColor: 'var(--accent-soft)', color: 'var(--ink-0)' },
  '.cm-completionDetail': { color: 'var(--ink-2)' },
  '.cm-panels': { backgroundColor: 'var(--paper-2)', color: 'var(--ink-1)' },
  '.cm-searchMatch': { backgroundColor: 'var(--warning-soft)', outline: '1px solid var(--warning)' },
  '.cm-selectionMatch': { backgroundColor: 'var(--paper-3)' },
  '.cm-matchingBracket, &.cm-focused .cm-matchingBracket': { backgroundColor: 'var(--paper-3)', color: 'var(--ink-0)' },
  '.cm-textfield': { backgroundColor: 'var(--paper)', color: 'var(--ink-1)', border: '1px solid var(--line-2)' },
  '.cm-button': { backgroundImage: 'none', backgroundColor: 'var(--paper-2)', color: 'var(--ink-1)', border: '1px solid var(--line-2)' },
});
const paletteHighlight = HighlightStyle.define([
  { tag: tags.heading, fontWeight: 'bold', color: 'var(--ink-0)' },
  { tag: tags.strong, fontWeight: 'bold' },
  { tag: tags.emphasis, fontStyle: 'italic' },
  { tag: tags.strikethrough, textDecoration: 'line-through' },
  { tag: [tags.link, tags.url], color: 'var(--accent)' },
  { tag: [tags.processingInstruction, tags.meta, tags.contentSeparator, tags.quote], color: 'var(--ink-2)' },
  { tag: tags.monospace, color: 'var(--ink-0)', backgroundColor: 'var(--paper-2)' },
  { tag: [tags.keyword, tags.atom, tags.bool], color: 'var(--accent)' },
  { tag: [tags.string, tags.number], color: 'var(--success)' },
  { tag: tags.comment, color: 'var(--ink-2)', fontStyle: 'italic' },
  { tag: tags.invalid, color: 'var(--danger)' },
]);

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
    // "/" at a line's start or after a blank: the slash menu's items.
    const slash = context.matchBefore(/(?:^|\s)\/[\p{L}\p{N}-]*/u);
    if (slash && slashItems.length) {
      const at = slash.from + slash.text.indexOf('/');
      const query = slash.text.slice(slash.text.indexOf('/') + 1).toLowerCase();
      const options = slashItems.filter((i) => !query || i.label.toLowerCase().includes(query) || i.id.includes(query)).map((i) => ({
        label: i.label, type: 'function',
        apply: (view, completion, from, to) => {
          view.dispatch({ changes: { from: at, to }, selection: { anchor: at }, userEvent: 'delete.slash' });
          ACTION_RUNS[i.id]?.(view);
        },
      }));
      if (options.length) return { from: at, filter: false, options };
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
  const numbers = new Compartment();
  const typewriter = new Compartment();
  const bindings = new Compartment();
  const vim = new Compartment();
  let slashItems = [];
  // The cursor's line kept in the middle of the pane as the cursor moves.
  const centred = EditorView.updateListener.of((u) => {
    if (!u.selectionSet || !u.view.hasFocus) return;
    const head = u.state.selection.main.head;
    queueMicrotask(() => u.view.dispatch({ effects: EditorView.scrollIntoView(head, { y: 'center' }) }));
  });
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: '',
      extensions: [
        vim.of([]),
        bindings.of([]),
        numbers.of([]),
        typewriter.of([]),
        editingSetup,
        paletteTheme,
        syntaxHighlighting(paletteHighlight),
        editable.of([EditorView.editable.of(false), EditorState.readOnly.of(true)]),
        markdown({ extensions: [frontmatter] }),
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
    setLineNumbers(on) {
      view.dispatch({ effects: numbers.reconfigure(on ? lineNumbers() : []) });
    },
    setTypewriter(on) {
      view.dispatch({ effects: typewriter.reconfigure(on ? centred : []) });
    },
    // The formatting actions' chords ([{id, keys}]), ahead of the editor's own keys.
    setBindings(list) {
      const keys = list.flatMap(({ id, keys: chords }) => (ACTION_RUNS[id] ? chords.map((key) => ({ key, preventDefault: true, run: ACTION_RUNS[id] })) : []));
      view.dispatch({ effects: bindings.reconfigure(Prec.highest(keymap.of(keys))) });
    },
    // The slash menu's items ([{id, label}]) in their order; none: no menu.
    setSlashItems(items) { slashItems = items.filter((i) => ACTION_RUNS[i.id]); },
    runAction(id) { return ACTION_RUNS[id]?.(view) ?? false; },
    setVim(on) {
      view.dispatch({ effects: vim.reconfigure(on ? vimMode() : []) });
    },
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
