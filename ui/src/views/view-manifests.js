// Saved views to and from files: a view of this vault written as a view
// manifest, and a manifest file read back (then kept in the vault's views).
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';

function manifestError(e) {
  const reason = e?.detail?.reason;
  if (e?.kind === 'Invalid' && reason) return reason.detail ? `${reason.kind}: ${reason.detail}` : reason.kind;
  if (e?.kind === 'Unreadable' || e?.kind === 'Io') return `${e.kind}: ${e.detail?.io_error_kind ?? ''}`;
  return e?.kind ?? String(e);
}

function mount(ctx) {
  const select = el('select', { id: 'manifest-view' });
  const path = el('input', { type: 'text', id: 'manifest-path', placeholder: '/home/me/view.json' });
  const overwrite = el('input', { type: 'checkbox', id: 'manifest-overwrite' });
  const shown = el('pre', { id: 'manifest-read', class: 'preview', hidden: true });
  let views = [];

  const refresh = async () => {
    if (!ctx.state.get('unlocked')) return;
    const prefs = await ctx.attempt('prefs', 'prefs_read', {});
    views = prefs?.saved_views ?? [];
    select.replaceChildren(...views.map((v, i) => el('option', { value: String(i) }, v.name || v.id)));
  };

  const exportView = async () => {
    const view = views[Number(select.value)];
    if (!view || !path.value) { ctx.say('Choose a view and a file.'); return; }
    try {
      await ctx.call('prefs', 'export_view_manifest', { view, targetPath: path.value, overwrite: overwrite.checked });
      ctx.say('View exported.');
    } catch (e) { ctx.say(manifestError(e), 'error'); }
  };

  const readView = async () => {
    if (!path.value) { ctx.say('Choose a file.'); return; }
    try {
      const view = await ctx.call('prefs', 'read_view_manifest', { targetPath: path.value });
      shown.textContent = JSON.stringify(view, null, 2);
      shown.hidden = false;
      // Keeping it needs the saved-view setter; a build without it only shows the view.
      try {
        await ctx.call('prefs', 'upsert_saved_view', { view });
        ctx.say(`View ${view.name} added.`);
        refresh();
      } catch (e) {
        if (ctx.isUnavailable(e)) ctx.say('View read; this build cannot keep it yet.');
        else ctx.fail(e);
      }
    } catch (e) { ctx.say(manifestError(e), 'error'); }
  };

  ctx.state.watch('unlocked', refresh);
  refresh();
  return el('div', { id: 'manifests-view' }, field('Saved view', select), field('File', path),
    field('Replace an existing file', overwrite),
    el('div', { class: 'row' }, button('Export view', exportView, { id: 'manifest-export' }),
      button('Import view', readView, { id: 'manifest-import' })), shown);
}

registerView({ id: 'view-manifests', area: 'settings', label: 'Saved views', order: 36, mount });
