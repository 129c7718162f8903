// Colour groups in force: each enabled group of "color_groups" gives its
// colour to the notes its filter takes in (the first group that takes a
// note in wins), kept in the shared state as "groupColours" (note id to
// colour) for the note list.
import { validColour } from './item-look.js';
import { notesMatching } from './saved-views.js';
import { indexSource } from './filter-editor.js';
import { debounce } from './timing.js';

export function groupsOf(prefs) {
  return (Array.isArray(prefs?.color_groups) ? prefs.color_groups : [])
    .filter((g) => g && typeof g === 'object' && !Array.isArray(g) && typeof g.id === 'string' && g.filter && typeof g.filter === 'object');
}

export async function groupColours(groups, notes, source) {
  const out = new Map();
  for (const g of groups) {
    const colour = validColour(g.color);
    if (!g.enabled || !colour) continue;
    for (const id of await notesMatching(g.filter, notes, source)) if (!out.has(id)) out.set(id, colour);
  }
  return out;
}

export function installColorGroups(ctx) {
  const source = indexSource(ctx);
  let pass = 0;
  const refresh = debounce(async () => {
    const mine = ++pass;
    const groups = groupsOf(ctx.state.get('prefs'));
    if (!groups.some((g) => g.enabled)) { if (ctx.state.get('groupColours')?.size) ctx.state.set('groupColours', new Map()); return; }
    try {
      const colours = await groupColours(groups, (ctx.state.get('notes') ?? []).filter((n) => !n.trashed), source);
      if (mine === pass) ctx.state.set('groupColours', colours);
    } catch (e) { ctx.fail(e); }
  }, 150);
  for (const key of ['prefs', 'notes', 'indexVersion']) ctx.state.watch(key, () => refresh());
  // A search filter reads the text, which any save may change.
  ctx.state.on('note-changed', () => refresh());
  refresh();
}
