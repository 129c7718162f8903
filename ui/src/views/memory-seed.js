// Memory seeding on the settings page: what seeding would work on, the
// outline of the vault that a model would be given, shown before anything
// is sent anywhere; then a run with its progress and Cancel, and the
// proposed entries, of which the ones kept are added to the memory.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';

const SEED_ERRORS = {
  AiDisabled: 'AI features are switched off for this vault.',
  SlotNotUnlocked: 'Unlock a vault first.',
  VaultUnreadable: 'The vault could not be read.',
  JobBusy: 'Seeding is already running.',
  Cancelled: 'Seeding was stopped.',
  RemoteConsentRequired: 'The model in use is a remote provider: allow sending vault text to it first.',
  MalformedOutput: 'The model did not answer in the expected form.',
  NoBodiesReadable: 'None of the notes the model asked for could be read.',
};

// The sentence for a seed-memory error ({kind}).
export function seedErrorText(e) {
  if (e?.kind === 'Engine') return `The model could not answer (${e.detail}).`;
  return SEED_ERRORS[e?.kind] ?? null;
}

const PHASES = { projecting: 'Outlining the vault', asking: 'Asking the model', reading: 'Reading notes', finalizing: 'Refining the entries' };

// "Reading notes: 2 of 5".
export function seedProgressText(m) {
  const phase = PHASES[m?.phase] ?? m?.phase;
  return m?.phase === 'reading' ? `${phase}: ${m.done} of ${m.total}` : `${phase}\u2026`;
}

// "12 notes in 3 folders, 4 tags; 2 seeded entries; model: ollama.".
export function seedStatusText(s) {
  const seeded = s.seedEntries ? `${s.seedEntries} seeded entries` : 'not seeded yet';
  return `${s.notes} notes in ${s.folders} folders, ${s.tags} tags; ${seeded}; model: ${s.provider}${s.remote ? ' (remote provider)' : ''}.`;
}

// "3 notes in 2 folders, 4 tags (1 note left out: excluded folder)".
export function seedSummary(p) {
  const left = p.excludedNotes ? `, ${p.excludedNotes} left out from excluded folders` : '';
  const omitted = p.titlesOmitted ? `, ${p.titlesOmitted} titles not listed` : '';
  return `${p.notes} notes in ${p.folders} folders, ${p.tags} tags${left}${omitted}; ${p.chars} characters.`;
}

function mount(ctx) {
  const summary = el('p', { id: 'seed-summary', class: 'muted', 'aria-live': 'polite' });
  const preview = el('pre', { id: 'seed-preview', class: 'small' });
  const show = async () => {
    summary.textContent = 'Reading the vault…';
    preview.textContent = '';
    try {
      const p = await ctx.call('local-inference', 'seed_memory_payload', {});
      summary.textContent = seedSummary(p);
      preview.textContent = p.payload;
    } catch (e) {
      summary.textContent = seedErrorText(e) ?? ctx.describe(e);
    }
  };
  const status = el('p', { id: 'seed-status', class: 'muted', 'aria-live': 'polite' });
  const check = async () => {
    try {
      status.textContent = seedStatusText(await ctx.call('local-inference', 'seed_memory_status', {}));
    } catch (e) {
      status.textContent = seedErrorText(e) ?? ctx.describe(e);
    }
  };

  const consent = el('input', { type: 'checkbox', id: 'seed-consent' });
  const line = el('p', { id: 'seed-progress', class: 'muted', 'aria-live': 'polite' });
  const list = el('ul', { id: 'seed-candidates' });
  const replace = el('input', { type: 'checkbox', id: 'seed-replace' });
  const result = el('p', { id: 'seed-result', class: 'muted', 'aria-live': 'polite' });
  let jobId = null;
  const cancel = button('Cancel', () => {
    if (jobId) ctx.attempt('local-inference', 'seed_memory_cancel', { jobId });
  }, { id: 'seed-cancel', hidden: true });
  const apply = async () => {
    const candidates = [...list.querySelectorAll('input:checked')].map((c) => c.value);
    if (!candidates.length) { result.textContent = 'Keep at least one entry.'; return; }
    try {
      const r = await ctx.call('memory', 'memory_seed_apply', { candidates, replaceExisting: replace.checked });
      result.textContent = `${r.ids.length} entries added to the memory.`;
      list.replaceChildren();
      applyBox.hidden = true;
      check();
    } catch (e) {
      result.textContent = ctx.describe(e);
    }
  };
  const applyBox = el('div', { id: 'seed-apply-box', hidden: true },
    el('label', {}, replace, ' Replace the entries of earlier seeding'),
    button('Add the kept entries', apply, { id: 'seed-apply' }));
  const generate = async () => {
    jobId = `seed-${Date.now()}-${Math.random().toString(36).slice(2)}`;
    const channel = jobId;
    const off = ctx.listen('local-inference://channel', ({ payload }) => {
      if (payload?.channel === channel) line.textContent = seedProgressText(payload.message);
    });
    list.replaceChildren();
    applyBox.hidden = true;
    result.textContent = '';
    cancel.hidden = false;
    line.textContent = 'Starting\u2026';
    try {
      const out = await ctx.call('local-inference', 'seed_memory_generate',
        { jobId, remoteConsent: consent.checked, onProgress: channel });
      const read = out.notesRead ? ` after reading ${out.notesRead} notes in ${out.foldersRead.join(', ')}` : '';
      line.textContent = `${out.candidates.length} entries proposed${read}.`;
      for (const [i, text] of out.candidates.entries()) {
        const box = el('input', { type: 'checkbox', value: text, checked: true, id: `seed-candidate-${i}` });
        list.append(el('li', {}, el('label', {}, box, ' ', text)));
      }
      applyBox.hidden = out.candidates.length === 0;
    } catch (e) {
      line.textContent = seedErrorText(e) ?? ctx.describe(e);
    } finally {
      cancel.hidden = true;
      jobId = null;
      off?.();
    }
  };
  return el('div', { id: 'memory-seed-settings' },
    el('h3', {}, 'Seeding status'),
    button('Check', check, { id: 'seed-status-check' }), status,
    el('h3', {}, 'What a model would see'),
    button('Show the vault outline', show, { id: 'seed-preview-show' }), summary, preview,
    el('h3', {}, 'Propose entries'),
    el('label', {}, consent, ' Allow sending vault text to a remote provider for this run'),
    button('Propose memory entries', generate, { id: 'seed-generate' }), cancel, line, list, applyBox, result);
}

registerView({ id: 'memory-seed', area: 'settings', label: 'Memory seeding', order: 78, mount });
