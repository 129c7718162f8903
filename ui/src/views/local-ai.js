// Local AI on the settings page: the model server on this machine (its URL,
// loopback only, and the model its requests name; a new server counts from
// the next start) and the models the vault's AI provider offers, one of
// which becomes the provider model. In the inspector, a prompt panel runs
// one prompt or a batch (one prompt a line) with its progress and Stop.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';

const REASONS = {
  not_loopback: 'Only a server on this machine is accepted (localhost, 127.0.0.1 or ::1).',
  unsupported_scheme: 'The address must begin with http:// or https://.',
  malformed: 'The address cannot be read (a port is needed after http://host).',
};

// The sentence for a refused endpoint.
export function endpointErrorText(e) {
  if (e?.kind === 'Rejected') return REASONS[e.detail?.reason] ?? 'The address was refused.';
  if (e?.kind === 'Parse') return 'The stored setting cannot be read; save a new one.';
  if (e?.kind === 'Io') return 'The setting could not be read or written.';
  return null;
}

// The prompts of a batch: one a non-blank line.
export function batchPrompts(text) {
  return String(text ?? '').split('\n').map((s) => s.trim()).filter(Boolean);
}

function mountSettings(ctx) {
  const url = el('input', { type: 'url', id: 'ai-endpoint-url', placeholder: 'for example http://127.0.0.1:11434', spellcheck: 'false' });
  const model = el('input', { type: 'text', id: 'ai-endpoint-model', placeholder: 'for example llama3', spellcheck: 'false' });
  const status = el('p', { id: 'ai-endpoint-status', class: 'muted', 'aria-live': 'polite' });
  const models = el('select', { id: 'provider-models', 'aria-label': 'Models of the AI provider' });
  const modelsStatus = el('p', { id: 'provider-models-status', class: 'muted', 'aria-live': 'polite' });

  const refresh = async () => {
    try {
      const got = await ctx.call('local-inference', 'get_ai_endpoint', {});
      url.value = got ? got[0] : '';
      model.value = got ? got[1] : '';
      status.textContent = got ? (got[1] ? `Requests go to ${got[0]} and ask for ${got[1]}.` : 'No model is named: the server is not used.')
        : 'No model server is set.';
    } catch (e) {
      status.textContent = endpointErrorText(e) ?? ctx.describe(e);
    }
  };
  const save = async () => {
    try {
      const stored = await ctx.call('local-inference', 'set_ai_endpoint', { url: url.value, model: model.value });
      ctx.say(stored ? 'Model server saved; it answers from now on.' : 'Model server cleared');
    } catch (e) {
      status.textContent = endpointErrorText(e) ?? ctx.describe(e);
      return;
    }
    refresh();
  };
  const load = async () => {
    modelsStatus.textContent = 'Asking the provider…';
    try {
      const list = await ctx.call('local-inference', 'list_provider_models', {});
      models.replaceChildren(...list.map((m) => el('option', { value: m.id, 'data-text': String(m.text_capable) },
        m.text_capable ? m.id : `${m.id} (no text)`)));
      modelsStatus.textContent = list.length ? `${list.length} models.` : 'The provider lists no models.';
    } catch (e) {
      modelsStatus.textContent = ctx.describe(e);
    }
  };
  const choose = async () => {
    if (!models.value) return;
    const done = await ctx.attempt('prefs', 'set_ai_provider_model', { model: models.value });
    if (done !== undefined) ctx.say(`The provider model is now ${models.value}.`);
  };
  refresh();
  return el('div', { id: 'local-ai-settings' },
    el('h3', {}, 'Model server on this machine'),
    field('Server URL', url), field('Model', model),
    button('Save model server', save, { id: 'ai-endpoint-save' }), status,
    el('h3', {}, 'Provider models'),
    button('List the provider\u2019s models', load, { id: 'provider-models-load' }), models,
    button('Use this model', choose, { id: 'provider-models-use' }), modelsStatus);
}

function mountPanel(ctx) {
  const prompt = el('textarea', { id: 'ai-prompt', rows: 4, placeholder: 'A prompt (for a batch: one a line)' });
  const answer = el('pre', { id: 'ai-answer', class: 'small', 'aria-live': 'polite' });
  const progress = el('p', { id: 'ai-progress', class: 'muted', 'aria-live': 'polite' });
  let channel = 0;
  ctx.listen('local-inference://channel', ({ payload }) => {
    if (payload?.channel === channel) progress.textContent = `${payload.message} answered`;
  });
  const show = (texts) => { answer.textContent = texts.join('\n\n'); };
  const run = async () => {
    progress.textContent = 'Working…';
    try {
      show([await ctx.call('local-inference', 'infer', { prompt: prompt.value })]);
      progress.textContent = 'Done.';
    } catch (e) {
      progress.textContent = ctx.describe(e);
    }
  };
  const runBatch = async () => {
    const prompts = batchPrompts(prompt.value);
    channel += 1;
    progress.textContent = `0 of ${prompts.length} answered`;
    try {
      const texts = await ctx.call('local-inference', 'infer_batch', { prompts, onProgress: channel });
      show(texts);
      progress.textContent = texts.length < prompts.length ? `Stopped after ${texts.length} of ${prompts.length}.` : 'Done.';
    } catch (e) {
      progress.textContent = ctx.describe(e);
    }
  };
  const stop = () => ctx.attempt('local-inference', 'chat_stop', {});
  return el('div', { id: 'ai-prompt-panel' }, prompt,
    button('Run', run, { id: 'ai-run' }), button('Run each line', runBatch, { id: 'ai-run-batch' }),
    button('Stop', stop, { id: 'ai-stop' }), progress, answer);
}

registerView({ id: 'local-ai', area: 'settings', label: 'Local AI', order: 76, mount: mountSettings });
registerView({ id: 'ai-prompt', area: 'inspector', label: 'Prompt', order: 90, mount: mountPanel });
