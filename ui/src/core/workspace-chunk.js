// The workspace chunk's contents (see workspace-libs.js).
export { createEditor } from './editor.js';
export { renderHtml, renderInto, sanitize } from './render.js';
export { peerCarets } from './carets.js';
