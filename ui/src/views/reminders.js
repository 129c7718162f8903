// Reminders of notes through the system's notifications: permission, the
// pending reminders, and one scheduled for the open note.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';

function mount(ctx) {
  const permission = el('p', { id: 'reminder-permission', class: 'muted' });
  const list = el('ul', { id: 'reminder-list', class: 'list' });
  const at = el('input', { type: 'datetime-local', id: 'reminder-at' });
  const label = el('input', { type: 'text', id: 'reminder-label' });
  const out = el('p', { class: 'small', role: 'status' });
  const failed = (e) => { out.textContent = ctx.describe(e); };
  const refresh = async () => {
    try { const p = await ctx.call('reminders', 'reminders_permission_status', {}); permission.textContent = `Notifications: ${typeof p === 'string' ? p : JSON.stringify(p)}`; } catch (e) {
      // Without the system's notifications there is nothing to set here.
      if (ctx.isUnavailable(e)) {
        page.replaceChildren(el('p', { class: 'muted', id: 'reminders-unsupported', 'data-unsupported': 'true' }, 'Reminders need the system’s notifications, which Zuvo on Linux does not offer yet.'));
        return;
      }
      permission.textContent = ctx.describe(e);
    }
    try {
      const pending = (await ctx.call('reminders', 'reminders_list_pending', {})) ?? [];
      list.replaceChildren(...(pending.length ? pending.map((r) => el('li', {}, `${r.at} ${r.label ?? ''} `,
        button('Cancel', async () => { try { await ctx.call('reminders', 'reminders_cancel', { id: r.id }); refresh(); } catch (e) { failed(e); } }, { 'aria-label': `Cancel the reminder ${r.label ?? ''}` })))
        : [el('li', { class: 'muted' }, 'No reminders pending')]));
    } catch (e) { list.replaceChildren(el('li', { class: 'muted' }, ctx.describe(e))); }
  };
  const schedule = async () => {
    const id = ctx.state.get('noteId');
    if (!id || !at.value) return failed('Open a note and choose a time');
    const note = (ctx.state.get('notes') ?? []).find((n) => n.id === id);
    try {
      await ctx.call('reminders', 'reminders_schedule', { reminder: { id: `${id}@${at.value}`, at: at.value, label: label.value || note?.title || 'Note' } });
      out.textContent = 'Reminder set';
      refresh();
    } catch (e) { failed(e); }
  };
  const page = el('div', {}, permission,
    el('div', { class: 'row' }, button('Allow notifications', async () => { try { await ctx.call('reminders', 'reminders_request_permission', {}); } catch (e) { failed(e); } refresh(); }, { id: 'reminder-permit' })),
    el('h3', {}, 'Remind me of the open note'), field('When', at), field('Text', label),
    el('div', { class: 'row' }, button('Set reminder', schedule, { id: 'reminder-set' })), out,
    el('h3', {}, 'Pending'), list);
  refresh();
  return page;
}

registerView({ id: 'reminders', area: 'settings', label: 'Reminders', order: 30, mount });
