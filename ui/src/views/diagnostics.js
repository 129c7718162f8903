// Diagnostics and updates: the log switch, the crash record, the report
// (written where the person chooses), the build digest, screen-capture
// protection, and the update check with its automatic switch.
import { registerView } from '../core/registry.js';
import { timeNode } from '../core/dates.js';
import { button, el, field } from '../core/dom.js';
import { count } from '../core/messages.js';

// The update line for an update_check answer, and whether it offers an
// install: only an answer of kind "available" does.
export function checkAnswer(answer) {
  if (answer?.kind === 'available') return { line: `Version ${answer.version} is available.`, offer: true };
  return { line: 'This is the latest version.', offer: false };
}

// The update line for one "update:progress" event.
export function progressLine(progress) {
  if (progress?.phase === 'downloading') return `Downloading: ${progress.downloaded ?? 0} of ${progress.total ?? '?'} bytes`;
  return `Update: ${progress?.phase ?? ''}`;
}

// The screen-capture line for a status answer. `effective` says the
// override is in force, so protection is then off.
export function captureLine(status) {
  if (!status?.supported) return 'This system cannot keep the window out of screen captures.';
  return status.effective ? 'Protection is off.' : 'Protection is on.';
}

function mount(ctx) {
  const log = el('input', { type: 'checkbox', id: 'diagnostic-log' });
  const crash = el('p', { id: 'crash-state', class: 'muted' });
  const clearCrash = button('Clear the crash record', async () => {
    try { await ctx.call('diagnostics', 'crash_record_clear', {}); await refresh(); } catch (e) { ctx.fail(e); }
  }, { id: 'crash-clear' });
  const manifest = el('p', { id: 'report-manifest', class: 'muted small' });
  const what = el('textarea', { id: 'report-note', rows: 3, placeholder: 'What happened? (goes into the report)' });
  const digest = el('code', { id: 'build-digest' });
  const platform = el('span', { id: 'device-platform' });
  const capture = el('input', { type: 'checkbox', id: 'capture-override' });
  const captureNote = el('span', { class: 'muted small' });
  const auto = el('input', { type: 'checkbox', id: 'update-auto' });
  const update = el('p', { id: 'update-state', class: 'muted' });
  const out = el('p', { role: 'status', class: 'small', id: 'diagnostics-out' });
  const failed = (e) => { out.textContent = ctx.describe(e); ctx.fail(e); };

  const refresh = async () => {
    try { log.checked = (await ctx.call('diagnostics', 'diagnostic_log_enabled_get', {})) === true; } catch (e) { failed(e); }
    try {
      const c = await ctx.call('diagnostics', 'crash_record_state', {});
      crash.replaceChildren(...(c ? ['The program stopped unexpectedly', ...(c.at_epoch_seconds ? [' on ', timeNode(c.at_epoch_seconds * 1000)] : []), '; the report includes the record.'] : ['No crash recorded.']));
      clearCrash.disabled = !c;
    } catch (e) { crash.textContent = ctx.describe(e); }
    try {
      const m = await ctx.call('diagnostics', 'report_manifest', {});
      manifest.textContent = `The report holds ${count(m.log_files ?? 0, 'log file')}, ${Math.round((m.total_bytes ?? 0) / 1024)} KB${m.crash_at_epoch_seconds != null ? ', and the crash record' : ''}; you choose where it is written and whom to send it to.`;
    } catch (e) { manifest.textContent = ctx.describe(e); }
    try { digest.textContent = await ctx.call('diagnostics', 'build_digest', {}); } catch (e) { digest.textContent = ctx.describe(e); }
    try { platform.textContent = await ctx.call('prefs', 'device_platform', {}); } catch (e) { platform.textContent = ctx.describe(e); }
    try {
      const s = await ctx.call('screen-capture', 'screen_capture_override_get', {});
      capture.checked = s?.disabled === true;
      captureNote.textContent = captureLine(s);
    } catch (e) { captureNote.textContent = ctx.describe(e); }
    try { auto.checked = (await ctx.call('update', 'update_get_auto_check', {})) === true; } catch (e) { update.textContent = ctx.describe(e); }
  };
  log.addEventListener('change', async () => {
    try { await ctx.call('diagnostics', 'diagnostic_log_enabled_set', { enabled: log.checked }); out.textContent = log.checked ? 'Diagnostic log on' : 'Diagnostic log off; its files are erased'; await refresh(); } catch (e) { failed(e); }
  });
  capture.addEventListener('change', async () => {
    try { await ctx.call('screen-capture', 'screen_capture_override_set', { disabled: capture.checked }); await refresh(); } catch (e) { failed(e); }
  });
  auto.addEventListener('change', async () => {
    try { await ctx.call('update', 'update_set_auto_check', { enabled: auto.checked }); } catch (e) { failed(e); }
  });
  const saveReport = async () => {
    try {
      const destination = await ctx.call('dialog', 'save', { defaultPath: 'zuvo-report.txt' });
      if (!destination) return;
      const block = [`digest: ${digest.textContent}`, what.value.trim() ? `note: ${what.value.trim()}` : ''].filter(Boolean).join('\n');
      await ctx.call('diagnostics', 'save_report', { block, destination: String(destination) });
      out.textContent = 'Report saved';
      await refresh();
    } catch (e) { failed(e); }
  };
  const check = async () => {
    update.textContent = 'Checking…';
    try {
      const { line, offer } = checkAnswer(await ctx.call('update', 'update_check', {}));
      update.textContent = line;
      install.hidden = !offer;
    } catch (e) { update.textContent = `The check failed: ${ctx.describe(e)}`; }
  };
  const install = button('Install the update', async () => {
    try { await ctx.call('update', 'update_install', {}); } catch (e) { update.textContent = ctx.describe(e); }
  }, { id: 'update-install', hidden: true });
  ctx.listen('update:progress', ({ payload }) => { update.textContent = progressLine(payload); });
  // The errors shown in the status line, with the kind each record carried.
  const errorList = el('ul', { id: 'recent-errors', class: 'list small' });
  const paintErrors = (errors) => errorList.replaceChildren(...((errors ?? []).length
    ? errors.map((e) => el('li', {}, el('code', { class: 'error-kind' }, e.kind), ' ', e.sentence, ' ',
      timeNode(Date.parse(e.at), 'time', { class: 'muted' })))
    : [el('li', { class: 'muted' }, 'No errors so far.')]));
  ctx.state.watch('errors', paintErrors);
  paintErrors(ctx.state.get('errors'));
  refresh();
  return el('div', { class: 'settings-page' },
    el('h3', {}, 'Recent errors'), errorList,
    el('h3', {}, 'Diagnostic log'), el('label', { class: 'check' }, log, ' Keep a diagnostic log on this device'),
    el('h3', {}, 'Crash record'), crash, el('div', { class: 'row' }, clearCrash),
    el('h3', {}, 'Report'), manifest, field('Note for the report', what),
    el('div', { class: 'row' }, button('Save a report…', saveReport, { id: 'save-report' }),
      button('Show the logs folder', () => ctx.call('diagnostics', 'reveal_logs_folder', {}).catch(failed), { id: 'reveal-logs' })),
    el('p', { class: 'small' }, 'Build: ', digest, ' on ', platform),
    el('h3', {}, 'Screen capture'), el('label', { class: 'check' }, capture, ' Let screen captures see this window'), captureNote,
    el('h3', {}, 'Updates'), update, el('label', { class: 'check' }, auto, ' Check for updates automatically'),
    el('div', { class: 'row' }, button('Check now', check, { id: 'update-check' }), install), out);
}

registerView({ id: 'diagnostics', area: 'settings', label: 'Diagnostics', order: 40, mount });
