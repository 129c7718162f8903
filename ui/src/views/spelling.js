// Spelling of the open note: misspelt words are marked in the editor, and
// listed here with suggestions, "add to dictionary" and "ignore in this
// vault". Checked once typing pauses, unless the vault's "Check spelling"
// is off: then nothing is checked and nothing marked.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';
import { debounce, timed } from '../core/timing.js';
import { splitFrontmatter } from '../core/text.js';

const MAX_WORDS = 5000;

// The distinct words of a note's prose: no frontmatter, code, links or tags.
export function proseWords(text) {
  const body = splitFrontmatter(text).body
    .replace(/```[\s\S]*?```/g, ' ').replace(/`[^`\n]*`/g, ' ')
    .replace(/!?\[\[[^\]]*\]\]/g, ' ').replace(/\]\([^)]*\)/g, ']').replace(/https?:\/\/\S+/g, ' ')
    .replace(/(^|\s)#[\p{L}\p{N}_\-/]+/gu, ' ');
  const words = new Set();
  for (const m of body.matchAll(/\p{L}+(?:['’]\p{L}+)*/gu)) if (m[0].length > 1) words.add(m[0]);
  return [...words].slice(0, MAX_WORDS);
}

function mount(ctx) {
  const langs = el('input', { type: 'text', id: 'spell-langs', value: 'en-US' });
  const list = el('ul', { id: 'spell-list', class: 'list', 'aria-label': 'Misspelt words' });
  let found = [];
  // Checking is on until the vault's "Check spelling" is turned off.
  const enabled = () => ctx.state.get('prefs')?.spell_enabled !== false;
  const check = async () => {
    const text = ctx.editor?.text ?? '';
    if (!enabled()) {
      found = [];
      ctx.editor?.markWords(new Set());
      list.replaceChildren(el('li', { class: 'muted', id: 'spell-off' }, 'Spelling is not checked: “Check spelling” is off in the settings.'));
      return;
    }
    if (!ctx.state.get('noteId') || !text) { list.replaceChildren(); ctx.editor?.markWords(new Set()); return; }
    try {
      const words = timed('spell-words', () => proseWords(text));
      const answer = words.length ? await ctx.call('spell', 'spell_check', { words, langs: langs.value.split(/[\s,]+/).filter(Boolean) }) : [];
      if (!enabled()) return check();
      found = (answer ?? []).filter((w) => w.misspelled);
      timed('spell-marks', () => ctx.editor?.markWords(new Set(found.map((w) => w.word))));
      draw();
    } catch (e) {
      list.replaceChildren(el('li', { class: 'muted' }, ctx.describe(e)));
    }
  };
  const replaceAll = (word, by) => {
    const text = ctx.editor.text;
    const re = new RegExp(`(?<![\\p{L}])${word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?![\\p{L}])`, 'gu');
    ctx.editor.set(text.replace(re, by));
  };
  const draw = () => {
    list.replaceChildren(...(found.length ? found.map((w) => el('li', { 'data-word': w.word },
      el('strong', {}, w.word), ' ',
      ...w.suggestions.slice(0, 5).map((s) => button(s, () => { replaceAll(w.word, s); check(); }, { class: 'suggestion', 'aria-label': `Replace ${w.word} with ${s}` })),
      el('div', { class: 'row small' },
        button('Add to dictionary', async () => { try { await ctx.call('spell', 'add_to_personal_dictionary', { word: w.word }); check(); } catch (e) { ctx.fail(e); } }, { 'data-action': 'add-word' }),
        button('Ignore in this vault', async () => { try { await ctx.call('spell', 'ignore_word_in_vault', { word: w.word }); check(); } catch (e) { ctx.fail(e); } }, { 'data-action': 'ignore-word' }))))
      : [el('li', { class: 'muted' }, 'No misspelt words')]));
  };
  const soon = debounce(check, 900);
  langs.addEventListener('change', async () => {
    try { await ctx.call('spell', 'spell_set_active_languages', { langs: langs.value.split(/[\s,]+/).filter(Boolean) }); } catch (e) { ctx.fail(e); }
    check();
  });
  // The vault's languages fill the field at start and whenever they are
  // changed (on the page of lists); an empty list leaves the field as it is.
  let storedLangs;
  const follow = (p) => {
    const list = Array.isArray(p?.spell_languages) ? p.spell_languages.filter((l) => typeof l === 'string') : [];
    const text = list.join(', ');
    if (text === storedLangs) return false;
    storedLangs = text;
    if (!list.length) return false;
    langs.value = text;
    return true;
  };
  ctx.state.watch('noteId', () => soon());
  let wasOn = enabled();
  ctx.state.watch('prefs', (p) => {
    const moved = follow(p);
    if (moved || enabled() !== wasOn) { wasOn = enabled(); check(); }
  });
  ctx.editor?.view.dom.addEventListener('input', soon);
  ctx.call('prefs', 'prefs_read', {}).then(follow).catch(() => {});
  return el('div', {}, field('Languages', langs), button('Check now', check, { id: 'spell-check' }), list);
}

registerView({ id: 'spelling', area: 'inspector', label: 'Spelling', order: 50, eager: true, mount });
