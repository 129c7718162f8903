// The rendered view of a note. Raw HTML in a note is never parsed as HTML
// (markdown-it runs with html off), and the output is sanitised again with
// DOMPurify: no script, handler attribute, frame or form survives, links
// other than in-note anchors, wikilinks and web/mail links are dropped, and
// web links and foreign images are made inert (a web link opens in the
// system browser only when clicked; a foreign image is never fetched).
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';
import { classHighlighter, highlightCode } from '@lezer/highlight';
import { parser as jsParser } from '@lezer/javascript';
import { parser as cssParser } from '@lezer/css';
import { parser as htmlParser } from '@lezer/html';
import { noteSection, splitFrontmatter } from './text.js';

const ATTACHMENT_ID = /^[0-9a-f]{8,64}$/i;

function wikilinkRule(state, silent) {
  const src = state.src;
  let pos = state.pos;
  const embed = src.charCodeAt(pos) === 0x21 /* ! */;
  if (embed) pos++;
  if (src.charCodeAt(pos) !== 0x5b || src.charCodeAt(pos + 1) !== 0x5b) return false;
  const end = src.indexOf(']]', pos + 2);
  if (end < 0) return false;
  const inner = src.slice(pos + 2, end);
  if (!inner.trim() || inner.includes('\n') || inner.includes('[')) return false;
  if (!silent) {
    const [targetPart, alias] = inner.split('|');
    const [target, heading] = targetPart.split('#');
    const token = state.push(embed ? 'wikiembed' : 'wikilink', '', 0);
    token.meta = { target: target.trim(), heading: heading?.trim() || null, alias: alias?.trim() || null };
  }
  state.pos = end + 2;
  return true;
}

// #tag after a blank or at the start of a text run: a letter, digit or
// "_" first, then those and "-" and "/".
const TAG = /^#([\p{L}_][\p{L}\p{N}_\-/]*)/u;
function tagRule(state, silent) {
  if (state.src.charCodeAt(state.pos) !== 0x23 /* # */) return false;
  if (state.pos > 0 && !/\s/.test(state.src[state.pos - 1])) return false;
  const m = TAG.exec(state.src.slice(state.pos));
  if (!m) return false;
  if (!silent) state.push('hashtag', '', 0).meta = { tag: m[1].replace(/[/-]+$/, '') };
  state.pos += 1 + m[1].replace(/[/-]+$/, '').length;
  return true;
}

function taskRule(state) {
  for (let i = 2; i < state.tokens.length; i++) {
    const t = state.tokens[i];
    if (t.type !== 'inline' || state.tokens[i - 1].type !== 'paragraph_open' || state.tokens[i - 2].type !== 'list_item_open') continue;
    const m = /^\[([ xX])\]\s/.exec(t.content);
    if (!m || !t.children?.length || t.children[0].type !== 'text') continue;
    t.children[0].content = t.children[0].content.slice(m[0].length);
    const box = new state.Token('taskbox', '', 0);
    box.meta = { done: m[1] !== ' ', line: (state.tokens[i - 2].map?.[0] ?? 0) + (state.env?.lineOffset ?? 0) };
    t.children.unshift(box);
    state.tokens[i - 2].attrJoin('class', 'task');
  }
}

export function createRenderer() {
  const md = new MarkdownIt({ html: false, linkify: false, breaks: false });
  md.inline.ruler.before('link', 'wikilink', wikilinkRule);
  md.inline.ruler.push('hashtag', tagRule);
  md.core.ruler.push('tasks', taskRule);
  const esc = md.utils.escapeHtml;
  md.renderer.rules.wikilink = (tokens, i) => {
    const { target, heading, alias } = tokens[i].meta;
    return `<a class="wikilink" href="#" data-target="${esc(target)}"${heading ? ` data-heading="${esc(heading)}"` : ''}>${esc(alias || (heading ? `${target} › ${heading}` : target))}</a>`;
  };
  md.renderer.rules.wikiembed = (tokens, i) => {
    const { target, heading, alias } = tokens[i].meta;
    const m = /^att:\s*(\S+)$/.exec(target);
    if (m && ATTACHMENT_ID.test(m[1])) return `<span class="embed" data-attachment="${esc(m[1].toLowerCase())}" data-alt="${esc(alias ?? '')}"></span>`;
    // Resolved when the fragment is built: a note, an attachment by name, or a link.
    return `<span class="embed" data-embed="${esc(target)}"${heading ? ` data-heading="${esc(heading)}"` : ''} data-alt="${esc(alias ?? '')}"></span>`;
  };
  md.renderer.rules.hashtag = (tokens, i) => `<span class="tag" data-tag="${esc(tokens[i].meta.tag)}">#${esc(tokens[i].meta.tag)}</span>`;
  md.renderer.rules.taskbox = (tokens, i) => {
    const { done, line } = tokens[i].meta;
    return `<span class="task-box" data-line="${line}" data-done="${done}"></span> `;
  };
  const heading = md.renderer.rules.heading_open ?? ((tokens, i, o, e, self) => self.renderToken(tokens, i, o));
  md.renderer.rules.heading_open = (tokens, i, o, e, self) => {
    if (tokens[i].map) tokens[i].attrSet('data-line', String(tokens[i].map[0] + (e.lineOffset ?? 0)));
    return heading(tokens, i, o, e, self);
  };
  return md;
}

let shared = null;

// Markdown of a note → HTML text (still to be sanitised). Line numbers in
// data-line count from the top of the whole note (frontmatter included).
export function renderHtml(text) {
  const { frontmatter, body } = splitFrontmatter(text);
  return renderBody(body, frontmatter === null ? 0 : frontmatter.split('\n').length + 2);
}

// A part of a body whose first line is line `lineOffset` of the note.
export function renderBody(body, lineOffset) {
  shared ??= createRenderer();
  const env = { lineOffset };
  return shared.renderer.render(shared.parse(body, env), shared.options, env);
}

// A body in blocks that end at a blank line outside code blocks, each with
// the line it starts on, so a long note renders a block at a time and an
// edit renders again only the blocks it changed. A block ends before a
// heading, or before a line that its hash picks (one in `every` on
// average): where blocks end hangs on the lines there alone, so an edit
// moves no end but its own. A block never ends before a line that would
// join what came before (an indented line, a list item, a quote), so the
// blocks render as the whole would.
const JOINS_BEFORE = /^(?:\s|[-*+]\s|\d+[.)]\s|>)/;
const HEADING = /^#{1,6}\s/;
function lineHash(line) {
  let h = 2166136261;
  for (let i = 0; i < line.length; i++) h = Math.imul(h ^ line.charCodeAt(i), 16777619);
  return h >>> 0;
}
export function splitBlocks(body, every = 8) {
  const lines = body.split('\n');
  const out = [];
  let start = 0, fence = false;
  for (let i = 0; i + 1 < lines.length; i++) {
    if (/^\s*(```|~~~)/.test(lines[i])) fence = !fence;
    const next = lines[i + 1];
    if (fence || lines[i].trim() !== '' || JOINS_BEFORE.test(next)) continue;
    if (HEADING.test(next) || lineHash(next) % every === 0) {
      out.push({ text: lines.slice(start, i + 1).join('\n'), line: start });
      start = i + 1;
    }
  }
  out.push({ text: lines.slice(start).join('\n'), line: start });
  return out;
}

const URI_OK = /^(?:#|https?:|mailto:)/i;

export function sanitize(html) {
  return DOMPurify.sanitize(html, {
    FORBID_TAGS: ['style', 'iframe', 'frame', 'form', 'object', 'embed', 'link', 'meta', 'base', 'svg', 'math'],
    FORBID_ATTR: ['style', 'srcset', 'formaction', 'action'],
    ALLOWED_URI_REGEXP: URI_OK,
    ADD_ATTR: ['data-tag', 'data-target', 'data-heading', 'data-embed', 'data-attachment', 'data-alt', 'data-line', 'data-done'],
    RETURN_DOM_FRAGMENT: true,
  });
}

const LONG = 200000;
// The text a task renders of a long note, or of a long change.
const CHUNK = 40000;
// A reference definition ("[name]: url") serves links anywhere in the note,
// so such a note is rendered whole.
const REFERENCE = /^ {0,3}\[[^\]\n]+\]:/m;
const passes = new WeakMap();
// Per container: the blocks last rendered into it, each with its nodes.
const shown = new WeakMap();

// Moves the line numbers in a reused block's nodes by `delta`.
function shiftLines(nodes, delta) {
  for (const node of nodes) {
    if (node.nodeType !== 1) continue;
    for (const n of [node, ...node.querySelectorAll('[data-line]')]) {
      if (n.dataset.line !== undefined) n.dataset.line = String(Number(n.dataset.line) + delta);
    }
  }
}

function renderBlock(block, options) {
  const fragment = renderFragment(renderBody(block.text, block.line), options);
  block.nodes = [...fragment.childNodes];
  return fragment;
}

// Renders into `container`. Options: `resolveAttachment(id)` answers
// { type, name } of an attachment or null; `resolveEmbed(target)` answers
// what ![[target]] names ({ kind: 'note', id, title } or { kind:
// 'attachment', id }) or null; `loadNote(id)` gives a note's text for an
// embed; `chain` holds the ids of the notes being shown (the open one);
// `resolveLink(target)` answers whether a wikilink names a note; `reuse`:
// only the text changed since the last render into `container` (links,
// embeds and attachments resolve as they did), so the blocks it left
// unchanged are kept and only the others render again.
// A long note renders CHUNK characters a task, so the window stays responsive; a
// newer render stops an older one.
export function renderInto(container, text, options = {}) {
  const pass = (passes.get(container) ?? 0) + 1;
  passes.set(container, pass);
  const { frontmatter, body } = splitFrontmatter(text);
  const offset = frontmatter === null ? 0 : frontmatter.split('\n').length + 2;
  const blocks = (REFERENCE.test(body) ? [{ text: body, line: 0 }] : splitBlocks(body))
    .map((p) => ({ text: p.text, line: p.line + offset, nodes: [] }));
  const before = shown.get(container);
  shown.delete(container);
  // Renders `list` before `next`, about CHUNK characters of text a task
  // past the first `firstTask` characters; done once all are in.
  const fill = (list, next, firstTask) => new Promise((done) => {
    const step = (i, budget) => {
      if (passes.get(container) !== pass) return done();
      const part = document.createDocumentFragment();
      for (let size = 0; i < list.length && size < budget; i++) {
        size += list[i].text.length;
        part.append(renderBlock(list[i], options));
      }
      container.insertBefore(part, next);
      if (i < list.length) {
        container.setAttribute('aria-busy', 'true');
        return setTimeout(() => step(i, CHUNK), 0);
      }
      container.removeAttribute('aria-busy');
      shown.set(container, blocks);
      done();
    };
    step(0, firstTask);
  });
  // The nodes the last render left must still be all the container holds.
  const intact = before && before.reduce((n, p) => n + p.nodes.length, 0) === container.childNodes.length;
  if (options.reuse && intact) {
    let head = 0;
    while (head < before.length && head < blocks.length && before[head].text === blocks[head].text && before[head].line === blocks[head].line) head++;
    let tail = 0;
    while (tail < before.length - head && tail < blocks.length - head && before[before.length - 1 - tail].text === blocks[blocks.length - 1 - tail].text) tail++;
    for (let i = 0; i < head; i++) blocks[i].nodes = before[i].nodes;
    for (let i = 1; i <= tail; i++) {
      const old = before[before.length - i], now = blocks[blocks.length - i];
      if (now.line !== old.line) shiftLines(old.nodes, now.line - old.line);
      now.nodes = old.nodes;
    }
    for (const p of before.slice(head, before.length - tail)) for (const n of p.nodes) n.remove();
    const next = blocks.slice(blocks.length - tail).flatMap((p) => p.nodes)[0] ?? null;
    return fill(blocks.slice(head, blocks.length - tail), next, CHUNK);
  }
  container.replaceChildren();
  return fill(blocks, null, text.length <= LONG ? Infinity : CHUNK);
}

const MAX_EMBED_DEPTH = 3;

// The element an attachment shows as: its player, its picture (through the
// attachment scheme only) or a chip with its name.
function attachmentNode(id, alt, found) {
  const type = found?.type ?? 'image/';
  let node;
  if (type.startsWith('audio/')) node = Object.assign(document.createElement('audio'), { controls: true });
  else if (type.startsWith('video/')) node = Object.assign(document.createElement('video'), { controls: true });
  else if (type.startsWith('image/')) node = Object.assign(document.createElement('img'), { alt: alt || found?.name || '' });
  else {
    // A chip a click opens; no pictograph, which the window's fonts may lack.
    node = Object.assign(document.createElement('button'), { type: 'button', className: 'attachment-chip', textContent: found?.name ?? id, title: 'Open the attachment' });
    node.dataset.attachment = id;
    return node;
  }
  node.src = `attachment://localhost/${encodeURIComponent(id)}`;
  node.dataset.attachment = id;
  if (!found?.name) return node;
  // Shown with its file name under it.
  const figure = Object.assign(document.createElement('figure'), { className: 'attachment-embed' });
  figure.dataset.attachment = id;
  figure.append(node, Object.assign(document.createElement('figcaption'), { textContent: found.name }));
  return figure;
}

// A code block of a language the page can read, coloured by its syntax;
// the text stays as text, only spans with classes are added around it.
const CODE_PARSERS = {
  js: jsParser, javascript: jsParser, mjs: jsParser, json: jsParser,
  jsx: jsParser.configure({ dialect: 'jsx' }), ts: jsParser.configure({ dialect: 'ts' }), typescript: jsParser.configure({ dialect: 'ts' }),
  css: cssParser, html: htmlParser, xml: htmlParser,
};
function highlightBlock(code) {
  const lang = /(?:^|\s)language-(\S+)/.exec(code.className)?.[1]?.toLowerCase();
  const parser = CODE_PARSERS[lang];
  const text = code.textContent;
  if (!parser || text.length > LONG) return;
  const out = document.createDocumentFragment();
  highlightCode(text, parser.parse(text), classHighlighter,
    (part, classes) => out.append(classes ? Object.assign(document.createElement('span'), { className: classes, textContent: part }) : document.createTextNode(part)),
    () => out.append(document.createTextNode('\n')));
  code.replaceChildren(out);
}

function wikilinkNode(target, heading, text, extraClass = '') {
  const a = Object.assign(document.createElement('a'), { className: `wikilink${extraClass}`, href: '#', textContent: text });
  a.dataset.target = target;
  if (heading) a.dataset.heading = heading;
  return a;
}

// An embedded note: its title as a link, then its content (or the section
// the embed names) rendered and sanitised like any note, with its own
// embeds one level deeper. A note that embeds itself, directly or through
// others, and embeds past the depth limit show as links.
function noteEmbedNode(target, heading, alt, found, options) {
  const chain = options.chain ?? [];
  const label = alt || (heading ? `${found?.title || target} › ${heading}` : (found?.title || target));
  if (!found || !options.loadNote || chain.includes(found.id) || chain.length >= MAX_EMBED_DEPTH)
    return wikilinkNode(target, heading, label, ' embed-link');
  const box = Object.assign(document.createElement('section'), { className: 'note-embed' });
  box.dataset.note = found.id;
  box.setAttribute('aria-label', `Embedded note: ${label}`);
  const body = Object.assign(document.createElement('div'), { className: 'note-embed-body' });
  body.setAttribute('aria-busy', 'true');
  const head = Object.assign(document.createElement('div'), { className: 'note-embed-title' });
  head.append(wikilinkNode(target, heading, label));
  box.append(head, body);
  Promise.resolve().then(() => options.loadNote(found.id)).then((text) => {
    const part = noteSection(text, heading);
    if (part === null) body.textContent = `“${heading}” is not in this note.`;
    else if (part.length > LONG) body.textContent = 'This note is too long to show here; open it with its title.';
    else body.replaceChildren(renderFragment(renderBody(part, 0), { ...options, chain: [...chain, found.id] }, true));
  }, () => { body.textContent = 'This note could not be read.'; }).finally(() => body.removeAttribute('aria-busy'));
  return box;
}

// `embedded`: the fragment is shown inside another note, so nothing in it
// points at lines of the open note (its task boxes are read-only there).
function renderFragment(html, options = {}, embedded = false) {
  const { resolveAttachment, resolveEmbed } = options;
  const fragment = sanitize(html);
  for (const a of fragment.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href');
    if (a.classList.contains('wikilink')) {
      // A link to no note yet looks apart; a click makes that note.
      if (options.resolveLink && !options.resolveLink(a.dataset.target)) {
        a.classList.add('unresolved');
        a.title = `No note is called “${a.dataset.target}” yet; click to make it`;
      }
      continue;
    }
    if (href.startsWith('#')) continue;
    // Web and mail links never navigate the window.
    a.removeAttribute('href');
    a.dataset.external = href;
    a.classList.add('external');
    a.setAttribute('role', 'link');
    a.tabIndex = 0;
    a.title = href;
  }
  for (const img of fragment.querySelectorAll('img')) {
    const alt = img.getAttribute('alt') ?? '';
    img.replaceWith(Object.assign(document.createElement('span'), { className: 'blocked-image', textContent: `[image: ${alt || 'external'}]` }));
  }
  // Task boxes are made here, as elements, not parsed from the output.
  for (const span of fragment.querySelectorAll('span.task-box')) {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'task-box';
    box.checked = span.dataset.done === 'true';
    if (embedded) box.disabled = true;
    else box.dataset.line = span.dataset.line;
    box.setAttribute('aria-label', box.checked ? 'Done' : 'Not done');
    span.replaceWith(box);
  }
  if (embedded) for (const n of fragment.querySelectorAll('[data-line]')) n.removeAttribute('data-line');
  for (const code of fragment.querySelectorAll('pre > code[class]')) highlightBlock(code);
  for (const span of fragment.querySelectorAll('[data-attachment]')) {
    const id = span.dataset.attachment;
    span.replaceWith(attachmentNode(id, span.dataset.alt, resolveAttachment?.(id)));
  }
  for (const span of fragment.querySelectorAll('span[data-embed]')) {
    const { embed: target, heading = null, alt = '' } = span.dataset;
    const found = resolveEmbed?.(target) ?? null;
    if (found?.kind === 'attachment') span.replaceWith(attachmentNode(found.id, alt, resolveAttachment?.(found.id)));
    else span.replaceWith(noteEmbedNode(target, heading, alt, found?.kind === 'note' ? found : null, options));
  }
  return fragment;
}
