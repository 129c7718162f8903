// Memory seeding on the settings page: the outline of the vault that a
// model would be given to propose first memory entries, with its counts,
// shown before anything is sent anywhere.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';

const SEED_ERRORS = {
  AiDisabled: 'AI features are switched off for this vault.',
  SlotNotUnlocked: 'Unlock a vault first.',
  VaultUnreadable: 'The vault could not be read.',
  JobBusy: 'Seeding is already running.',
  Cancelled: 'Seeding was stopped.',
};

// The sentence for a seed-memory error ({kind}).
export function seedErrorText(e) {
  return SEED_ERRORS[e?.kind] ?? null;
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
  return el('div', { id: 'memory-seed-settings' },
    el('h3', {}, 'What a model would see'),
    button('Show the vault outline', show, { id: 'seed-preview-show' }), summary, preview);
}

registerView({ id: 'memory-seed', area: 'settings', label: 'Memory seeding', order: 78, mount });
