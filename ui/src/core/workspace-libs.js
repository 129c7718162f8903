// The libraries only the unlocked workspace uses (the CodeMirror editor, the
// Markdown renderer and its sanitiser) live in a chunk of their own, loaded
// when the workspace is first built: the locked screen starts without
// evaluating them. The chunk is bundled with the page and served from the
// same origin; nothing is fetched from elsewhere.
let loaded = null;
let pending = null;

// Starts (once) loading the chunk; resolves to its exports.
export function loadWorkspaceLibs() {
  pending ??= import('./workspace-chunk.js').then(
    (m) => { loaded = m; return m; },
    (e) => { pending = null; throw e; });
  return pending;
}

// The loaded chunk: { createEditor, renderInto, renderHtml, sanitize }. The
// workspace's views call it only once the workspace is built, which waits
// for loadWorkspaceLibs.
export function workspaceLibs() {
  if (!loaded) throw new Error('the workspace libraries are not loaded yet');
  return loaded;
}
