// What the editor preferences change on the page: line numbers, the
// cursor line kept in the middle, the lines around it dimmed, the font,
// its size and line spacing, the view a note opens in and the width of the
// text column.

// A size typed as a bare number is in pixels; other texts are CSS as typed
// (setProperty drops what is not a valid value).
export function cssLength(text) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  return /^\d+(\.\d+)?$/.test(t) ? `${t}px` : t;
}

// The stored view mode to the pane's mode; older words kept.
const VIEW_MODES = { source: 'edit', edit: 'edit', split: 'split', 'side-by-side': 'split', reading: 'read', read: 'read', preview: 'read' };
export function viewModeOf(text) {
  return VIEW_MODES[String(text ?? '').trim().toLowerCase()] ?? null;
}

// The text column: a width in pixels or a CSS length; "full" or "none" is
// the whole pane; nothing stored keeps a readable column of 46rem.
export function contentWidth(text) {
  const t = String(text ?? '').trim().toLowerCase();
  if (t === 'full' || t === 'none') return '100%';
  return cssLength(text) || '46rem';
}

export function watchEditorPrefs(ctx, { editor, box, panes, setMode }) {
  let lastMode;
  const apply = (prefs) => {
    if (!prefs) return;
    editor.setLineNumbers(prefs.editor_line_numbers === true);
    editor.setTypewriter(prefs.editor_focus_typewriter === true);
    box.classList.toggle('dim-inactive', prefs.editor_focus_dim_inactive === true);
    const set = (name, value) => { if (value) box.style.setProperty(name, value); else box.style.removeProperty(name); };
    set('--editor-font', String(prefs.editor_font_family ?? '').trim());
    set('--editor-size', cssLength(prefs.editor_text_size));
    set('--editor-leading', String(prefs.editor_line_spacing ?? '').trim());
    panes.style.setProperty('--content-width', contentWidth(prefs.editor_content_width));
    // The stored mode is the one the window starts in; changing it here
    // switches the pane at once.
    const mode = viewModeOf(prefs.editor_default_view_mode);
    if (mode && mode !== lastMode) setMode(mode);
    lastMode = mode;
  };
  ctx.state.watch('prefs', apply);
  apply(ctx.state.get('prefs'));
}
