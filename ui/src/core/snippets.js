// Search snippets: the lines of a note around the first words of a query,
// split into plain and highlighted parts (never HTML).
import { splitFrontmatter } from './text.js';

export function queryTerms(query) {
  return [...new Set(String(query ?? '').toLowerCase().split(/[^\p{L}\p{N}_]+/u).filter((t) => t.length > 0))];
}

// The first line of the note's body (front matter is not its text) holding
// a term (0-based, in the whole text) and that line's text cut to about
// `width` characters around the hit; null without a hit in the body.
export function findSnippet(text, terms, width = 120) {
  if (!terms.length) return null;
  const whole = String(text ?? '');
  const { frontmatter, body } = splitFrontmatter(whole);
  const first = frontmatter === null ? 0 : whole.slice(0, whole.length - body.length).split('\n').length - 1;
  const lines = whole.split('\n');
  for (let i = first; i < lines.length; i++) {
    const lower = lines[i].toLowerCase();
    const at = Math.min(...terms.map((t) => { const k = lower.indexOf(t); return k < 0 ? Infinity : k; }));
    if (at === Infinity) continue;
    const start = Math.max(0, at - Math.floor(width / 3));
    const piece = lines[i].slice(start, start + width);
    return { line: i, text: (start > 0 ? '…' : '') + piece + (start + width < lines[i].length ? '…' : '') };
  }
  return null;
}

// [{ text, hit }] pieces of `text` with every occurrence of a term marked.
export function highlight(text, terms) {
  if (!terms.length) return [{ text, hit: false }];
  const lower = text.toLowerCase();
  const parts = [];
  let pos = 0;
  while (pos < text.length) {
    let best = -1, len = 0;
    for (const t of terms) {
      const k = lower.indexOf(t, pos);
      if (k >= 0 && (best < 0 || k < best || (k === best && t.length > len))) { best = k; len = t.length; }
    }
    if (best < 0) break;
    if (best > pos) parts.push({ text: text.slice(pos, best), hit: false });
    parts.push({ text: text.slice(best, best + len), hit: true });
    pos = best + len;
  }
  if (pos < text.length) parts.push({ text: text.slice(pos), hit: false });
  return parts;
}

// The host's order (best score first) kept; among equal scores, a hit in
// the title comes before one in the body only.
export function orderHits(hits) {
  return hits.map((hit, i) => ({ hit, i })).sort((a, b) => {
    if (a.hit.score !== b.hit.score) return (b.hit.score ?? 0) - (a.hit.score ?? 0);
    const t = Number(b.hit.matched_in?.title === true) - Number(a.hit.matched_in?.title === true);
    return t || a.i - b.i;
  }).map((x) => x.hit);
}
