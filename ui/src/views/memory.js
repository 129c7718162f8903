// What the agent remembers of the user, and its standing directives. An
// entry the agent wrote with a text the screening refused is marked for the
// user to edit or delete; it stays out of the agent's prompt until then.
import { registerView } from '../core/registry.js';
import { button, confirmDialog, el, field, promptDialog } from '../core/dom.js';

// The directives as the host takes them, from one text a line; a line that
// is unchanged keeps its time, a new or edited one gets `now`.
export function directivesFrom(text, previous, now) {
  const kept = new Map(previous.map((d) => [d.text, d.updated_at]));
  return text.split('\n').map((t) => t.trim()).filter(Boolean)
    .map((t) => ({ text: t, updated_at: kept.get(t) ?? now }));
}

function mount(ctx) {
  const list = el('ul', { id: 'memory-list', class: 'list', 'aria-label': 'Memories' });
  const directives = el('textarea', { id: 'memory-directives', rows: 5, 'aria-label': 'Directives' });
  const count = el('p', { class: 'muted small', id: 'memory-count' });
  let stored = [];

  const refresh = async () => {
    if (!ctx.state.get('unlocked')) { list.replaceChildren(); return; }
    let view;
    try { view = await ctx.call('memory', 'memory_list', {}); } catch (e) {
      // AI switched off is a setting, not a failure: said here, not as an error.
      if (e?.kind === 'AiDisabled') {
        count.textContent = 'AI features are off for this vault, so the agent keeps no memory. Turn on "AI features" under Settings → AI and external access to use it.';
        list.replaceChildren();
      } else ctx.fail(e);
      return;
    }
    if (!view) return;
    count.textContent = `${view.rows.length} of ${view.cap} memories`;
    const items = await Promise.all(view.rows.map(async (r) => {
      let text = '';
      try { text = await ctx.call('memory', 'memory_read', { memoryIdHex: r.id }); } catch (e) { text = ctx.describe(e); }
      return el('li', { 'data-id': r.id, class: r.quarantined ? 'warning' : '' },
        r.quarantined ? el('strong', { 'data-role': 'quarantined' }, 'Held back: ') : '',
        el('span', { 'data-role': 'text' }, text),
        button('Edit', async () => {
          const next = await promptDialog('Edit memory', 'Text', text);
          if (next === undefined) return;
          if (await ctx.attempt('memory', 'memory_write', { memoryIdHex: r.id, text: next }) !== undefined) refresh();
        }, { 'data-role': 'edit' }),
        button('Delete', async () => {
          if (!await confirmDialog('Delete memory?', 'The agent forgets this on every device.', 'Delete')) return;
          if (await ctx.attempt('memory', 'memory_delete', { memoryIdHex: r.id }) !== undefined) refresh();
        }, { 'data-role': 'delete', class: 'danger' }));
    }));
    list.replaceChildren(...(items.length ? items : [el('li', { class: 'muted' }, 'Nothing remembered yet')]));
    const personality = await ctx.attempt('memory', 'personality_read', {});
    if (personality) {
      stored = personality.directives;
      directives.value = stored.map((d) => d.text).join('\n');
    }
  };

  const add = async () => {
    const text = await promptDialog('Add memory', 'Text', '');
    if (!text) return;
    if (await ctx.attempt('memory', 'memory_write', { text }) !== undefined) refresh();
  };
  const save = async () => {
    const next = directivesFrom(directives.value, stored, Date.now());
    if (await ctx.attempt('memory', 'personality_write', { directives: next }) !== undefined) {
      ctx.say('Directives saved.');
      refresh();
    }
  };

  ctx.state.watch('unlocked', refresh);
  refresh();
  return el('div', { id: 'memory-view' }, count, list, button('Add memory', add, { id: 'memory-add' }),
    field('Directives, one a line', directives), button('Save directives', save, { id: 'memory-save-directives' }));
}

registerView({ id: 'memory', area: 'settings', label: 'Agent memory', order: 37, mount });
