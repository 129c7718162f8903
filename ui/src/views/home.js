// The home page: the vault's home cards (recent notes, favourites, one
// note, the tags) in the main pane, added, moved and removed there and
// stored with set_home_cards. It opens from the top bar, and at start when
// "Open the home view on start" is on or the start-up choice is the home
// view; the start-up choice "a chosen note" opens that note.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { resolveLink } from '../core/links.js';

export const CARD_KINDS = [['recent', 'Recent notes'], ['favorites', 'Favourites'], ['note', 'One note'], ['tags', 'Tags']];

// The stored cards as the page uses them; unknown kinds are kept but shown
// by their name.
export function cardsOf(prefs) {
  return (Array.isArray(prefs?.home_cards) ? prefs.home_cards : []).filter((c) => c && typeof c.id === 'string' && typeof c.kind === 'string')
    .map((c) => ({ id: c.id, kind: c.kind, span: Number.isInteger(c.span) ? c.span : 1, options: c.options && typeof c.options === 'object' ? c.options : {} }));
}

function mount(ctx) {
  const pane = el('section', { id: 'home', class: 'home-pane', hidden: true, 'aria-label': 'Home' });
  const save = async (cards) => {
    try { await ctx.setPref('set_home_cards', { cards }); } catch (e) { ctx.fail(e); }
  };
  const noteLink = (n) => {
    const a = el('a', { href: '#', 'data-note': n.id }, n.title || 'Untitled');
    a.addEventListener('click', (e) => { e.preventDefault(); close(); ctx.openNote(n.id); });
    return el('li', {}, a);
  };
  const body = (card) => {
    const notes = (ctx.state.get('notes') ?? []).filter((n) => !n.trashed);
    if (card.kind === 'recent') return el('ul', { class: 'list' }, ...[...notes].sort((a, b) => (b.id > a.id ? 1 : -1)).slice(0, 8).map(noteLink));
    if (card.kind === 'favorites') {
      const fav = Array.isArray(ctx.state.get('prefs')?.favorites) ? ctx.state.get('prefs').favorites : [];
      const listed = fav.map((f) => notes.find((n) => n.id === f) ?? resolveLink(f, notes)).filter(Boolean);
      return listed.length ? el('ul', { class: 'list' }, ...listed.map(noteLink)) : el('p', { class: 'muted' }, 'No favourites yet.');
    }
    if (card.kind === 'note') {
      const n = resolveLink(card.options.title ?? '', notes);
      return n ? el('ul', { class: 'list' }, noteLink(n)) : el('p', { class: 'muted' }, `No note is called “${card.options.title ?? ''}”.`);
    }
    if (card.kind === 'tags') return el('p', {}, ...(ctx.state.get('tags') ?? []).slice(0, 30).map((t) => el('span', { class: 'tag' }, `#${t} `)));
    return el('p', { class: 'muted' }, `A card of the kind “${card.kind}”.`);
  };
  const draw = () => {
    if (pane.hidden) return;
    const cards = cardsOf(ctx.state.get('prefs'));
    const kind = el('select', { id: 'home-card-kind' }, ...CARD_KINDS.map(([v, l]) => el('option', { value: v }, l)));
    const title = el('input', { type: 'text', id: 'home-card-title', placeholder: 'the note’s title, for One note' });
    const add = () => save([...cards, { id: `card-${Date.now().toString(36)}`, kind: kind.value, span: 1, options: kind.value === 'note' ? { title: title.value.trim() } : {} }]);
    const move = (i, by) => { const next = [...cards]; [next[i], next[i + by]] = [next[i + by], next[i]]; save(next); };
    pane.replaceChildren(
      el('div', { class: 'row' }, el('h2', {}, 'Home'), el('span', { class: 'spacer' }), button('Close', close, { id: 'home-close' })),
      el('div', { id: 'home-cards', class: 'home-cards' }, ...cards.map((c, i) => el('article', { class: 'home-card', 'data-card': c.id, 'data-kind': c.kind, style: `grid-column: span ${Math.min(4, Math.max(1, c.span))}` },
        el('div', { class: 'row small' }, el('strong', {}, c.kind === 'note' ? (c.options.title || 'One note') : (CARD_KINDS.find(([k]) => k === c.kind)?.[1] ?? c.kind)), el('span', { class: 'spacer' }),
          button('↑', () => move(i, -1), { disabled: i === 0, 'aria-label': 'Move the card up', 'data-card-up': c.id }),
          button('↓', () => move(i, 1), { disabled: i === cards.length - 1, 'aria-label': 'Move the card down', 'data-card-down': c.id }),
          button('Remove', () => save(cards.filter((_, k) => k !== i)), { 'data-card-remove': c.id })),
        body(c)))),
      cards.length ? null : el('p', { class: 'muted' }, 'No cards yet: add one below.'),
      el('div', { class: 'row' }, field('New card', kind), field('Note', title), button('Add card', add, { id: 'home-card-add' })));
  };
  const open = () => {
    const area = document.querySelector('.editor-area');
    if (area && pane.parentNode !== area) area.append(pane);
    pane.hidden = false;
    draw();
  };
  function close() { pane.hidden = true; }
  ctx.openHome = open;
  ctx.closeHome = close;
  ctx.state.watch('prefs', draw);
  ctx.state.watch('notes', draw);
  // At start: the home view, or the chosen note, once per unlock.
  let started = false;
  ctx.state.watch('unlocked', (on) => { if (!on) started = false; });
  const atStart = (prefs) => {
    if (started || !prefs || !ctx.state.get('unlocked')) return;
    started = true;
    if (prefs.home_open_on_start === true || prefs.startup_open === 'home') setTimeout(open, 0);
    else if (prefs.startup_open === 'note' && prefs.startup_open_note) {
      const target = prefs.startup_open_note;
      const find = () => { const notes = ctx.state.get('notes') ?? []; return notes.find((n) => n.id === target) ?? resolveLink(target, notes); };
      const go = () => { const n = find(); if (n) { ctx.openNote(n.id); return true; } return false; };
      if (!go()) { const stop = ctx.state.watch('notes', () => { if (go()) stop(); }); }
    }
  };
  ctx.state.watch('prefs', atStart);
  atStart(ctx.state.get('prefs'));
  return button('Home', open, { id: 'open-home', title: 'The home page of this vault' });
}

registerView({ id: 'home', area: 'toolbar', label: 'Home', order: 5, mount });
