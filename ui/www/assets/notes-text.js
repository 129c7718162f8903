// Pure helpers of the interface: error records, note titles, base hashes.

// "Kind: {detail}" for an error record, the text itself otherwise.
export function describe(error) {
  if (error && typeof error === 'object' && 'kind' in error) {
    if (error.detail === undefined) return String(error.kind);
    const detail = typeof error.detail === 'string' ? error.detail : JSON.stringify(error.detail);
    return `${error.kind}: ${detail}`;
  }
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : JSON.stringify(error);
}

function unquote(value) {
  const v = value.trim();
  if (v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0]) return v.slice(1, -1);
  return v;
}

// The title of one note_titles_batch item: the frontmatter title, else the
// first level-one heading, else nothing.
export function titleOf(source) {
  if (!source) return '';
  for (const line of (source.frontmatter_bytes ?? '').split('\n')) {
    const m = /^title\s*:(.*)$/.exec(line.replace(/\r$/, ''));
    if (m && unquote(m[1])) return unquote(m[1]);
  }
  const h1 = (source.first_h1_line ?? '').replace(/\r$/, '');
  return h1.startsWith('# ') ? h1.slice(2).trim() : h1.replace(/^#/, '').trim();
}

// Lower-case hex SHA-256 of the UTF-8 text; null where the page has no
// digest facility (the save then goes without the lost-update guard).
export async function sha256Hex(text) {
  if (!globalThis.crypto?.subtle) return null;
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}
