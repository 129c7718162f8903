// The local models on the settings page: what can run now (the capability
// report), what each role needs and in what form, the model file of each
// role (a file of the user's own, recorded by path, refused with a sentence
// when it cannot serve the role, or removed), and the download of the tag
// model with its progress and Cancel.
import { registerView } from '../core/registry.js';
import { button, el, field } from '../core/dom.js';

// What each role needs, said where the file is chosen.
const QWEN2 = 'A Qwen2 model as one GGUF file (any of its quantisations), with the model\'s tokenizer.json in the same folder.';
const ROLES = [
  ['generation', 'Text generation', QWEN2],
  ['transcription', 'Transcription',
    'A Whisper model as one GGUF file with the Transformers tensor names, with the model\'s config.json and ' +
    'tokenizer.json in the same folder. scripts/whisper-to-gguf makes it from a Transformers checkpoint folder ' +
    '(model.safetensors, config.json, tokenizer.json).'],
  ['tag', 'Tag suggestions', QWEN2],
];
const NEEDS = { generation: 'a Qwen2 model', transcription: 'a Whisper model', tag: 'a Qwen2 model' };

const STORE_ERRORS = {
  InsideVaultTree: 'A file inside the vaults folder cannot be a model.',
  InvalidRole: 'That is not a model role.',
  RecordedModelMissing: 'The recorded model file is gone.',
  DigestMismatch: 'The downloaded file is not the expected one.',
};
const IO_KINDS = {
  NotFound: 'There is no such file.',
  PermissionDenied: 'The file may not be read or written.',
  NoSpace: 'The disk is full.',
  Other: 'The file could not be used (is it a folder?).',
};

// The sentence for a file that cannot serve `role` ({reason, found, file}).
function unusableText(u, role) {
  const needs = NEEDS[role] ?? 'another model';
  if (u.reason === 'NotGguf') return `That file is not a GGUF model file; this role needs ${needs} in GGUF form.`;
  if (u.reason === 'OtherArchitecture') {
    const found = u.found ? `a ${u.found} model` : 'a model that does not name its architecture';
    return `That GGUF file holds ${found}; this role needs ${needs}.`;
  }
  if (u.reason === 'CompanionMissing') return `${u.file} is missing: put the model's ${u.file} in the same folder as the model file.`;
  return 'That file cannot serve this role.';
}

// The sentence for a model store error ("InsideVaultTree", {Io: {kind}} or
// {UnusableModel: {...}} for the role it was chosen for).
export function storeErrorText(e, role) {
  if (typeof e === 'string' && STORE_ERRORS[e]) return STORE_ERRORS[e];
  if (e && typeof e === 'object' && e.Io) return IO_KINDS[e.Io.kind] ?? IO_KINDS.Other;
  if (e && typeof e === 'object' && e.UnusableModel) return unusableText(e.UnusableModel, role);
  return null;
}

// The sentence for a failed download ({kind, detail}).
export function downloadErrorText(e) {
  if (e?.kind === 'unknown_artifact') return 'This build offers no model download.';
  if (e?.kind === 'store') return storeErrorText(e.detail) ?? 'The model could not be installed.';
  if (e?.kind !== 'download') return null;
  const d = e.detail ?? {};
  if (d.kind === 'cancelled') return 'Download cancelled.';
  if (d.kind === 'http_status') return `The download host answered ${d.detail}.`;
  if (d.kind === 'too_large') return 'The download host sent more than a model file may be.';
  if (d.kind === 'tls') return 'The download host could not be verified.';
  return 'The download host could not be reached.';
}

// Whether this build offers a model download: a build without a download
// host has an empty table. Asked with an empty download id, which the
// command refuses after looking the model up and before it starts anything.
export async function downloadOffered(call) {
  try {
    await call('local-inference', 'download_model', { artifact: 'tag', downloadId: '' });
  } catch (e) {
    return e?.kind !== 'unknown_artifact';
  }
  return true;
}

const CAUSES = { no_model: 'no model', remote_barred: 'only a provider elsewhere is set up' };

// One line of the capability report: "Text generation: ready" or the cause.
export function capabilityLines(report) {
  return [['generation', 'Text generation'], ['transcription', 'Transcription'], ['auto_tag', 'Tag suggestions']]
    .map(([key, label]) => {
      const r = report?.[key];
      return `${label}: ${r?.available ? 'ready' : (CAUSES[r?.cause] ?? String(r?.cause ?? 'unknown').replaceAll('_', ' '))}`;
    });
}

// "12.5 of 337.0 MiB" for a progress payload.
export function progressText(p) {
  const mib = (n) => (Number(n) / 1048576).toFixed(1);
  return `${mib(p.downloaded)} of ${mib(p.total)} MiB`;
}

function mount(ctx) {
  const capability = el('ul', { id: 'model-capability', class: 'muted', 'aria-live': 'polite' });
  const report = async () => {
    try {
      const r = await ctx.call('local-inference', 'ai_capability_report', {});
      capability.replaceChildren(...capabilityLines(r).map((line) => el('li', {}, line)));
    } catch (e) {
      capability.replaceChildren(el('li', {}, ctx.describe(e)));
    }
  };
  const rows = ROLES.map(([role, label, needs]) => {
    const current = el('p', { id: `model-path-${role}`, class: 'small' });
    const input = el('input', { type: 'text', id: `model-path-input-${role}`, placeholder: '/path/to/model.gguf', spellcheck: 'false' });
    const status = el('p', { id: `model-status-${role}`, class: 'muted', 'aria-live': 'polite' });
    // Only the newest reading of the path is shown: one begun before a
    // change may answer after it.
    let shown = 0;
    const setPath = (text) => { shown += 1; current.textContent = text; };
    const show = async () => {
      const mine = ++shown;
      let text;
      try {
        text = (await ctx.call('local-inference', 'get_model_path', { role })) ?? 'No model.';
      } catch (e) {
        text = storeErrorText(e) ?? ctx.describe(e);
      }
      if (mine === shown) current.textContent = text;
    };
    const use = async () => {
      status.textContent = 'Checking the file…';
      try {
        const path = await ctx.call('local-inference', 'set_model_path', { role, path: input.value.trim() });
        setPath(path);
        status.textContent = `Recorded ${path}.`;
      } catch (e) {
        status.textContent = storeErrorText(e, role) ?? ctx.describe(e);
      }
      await show();
      report();
    };
    const remove = async () => {
      try {
        await ctx.call('local-inference', 'remove_model', { role });
        await show();  // a shipped model may take its place
        status.textContent = 'Removed.';
      } catch (e) {
        status.textContent = storeErrorText(e) ?? ctx.describe(e);
      }
      await show();
      report();
    };
    show();
    return { role, show, node: el('div', { class: 'model-role', 'data-role': role },
      el('h4', {}, label), el('p', { class: 'muted small', id: `model-needs-${role}` }, needs), current,
      field('Model file', input),
      button('Use this file', use, { id: `model-set-${role}` }),
      button('Remove', remove, { id: `model-remove-${role}` }), status) };
  });

  const progress = el('p', { id: 'model-download-progress', class: 'muted', 'aria-live': 'polite' });
  let downloadId = null;
  let seq = 0;
  ctx.listen('local-inference://model-download-progress', ({ payload }) => {
    if (payload?.downloadId === downloadId) progress.textContent = progressText(payload);
  });
  const download = async () => {
    seq += 1;
    downloadId = `view-${Date.now()}-${seq}`;
    progress.textContent = 'Starting…';
    try {
      await ctx.call('local-inference', 'download_model', { artifact: 'tag', downloadId });
      progress.textContent = 'Installed.';
    } catch (e) {
      progress.textContent = downloadErrorText(e) ?? ctx.describe(e);
    }
    downloadId = null;
    rows.find((r) => r.role === 'tag')?.show();
    report();
  };
  const cancel = () => {
    if (downloadId) ctx.attempt('local-inference', 'cancel_model_download', { downloadId });
  };
  report();
  const downloads = el('div', { id: 'model-downloads' },
    button('Download the tag model', download, { id: 'model-download-tag' }),
    button('Cancel download', cancel, { id: 'model-download-cancel' }), progress);
  const none = el('p', { id: 'model-download-none', class: 'muted', hidden: true }, 'This build offers no model download.');
  downloadOffered((plugin, cmd, args) => ctx.call(plugin, cmd, args)).then((offered) => {
    downloads.hidden = !offered;
    none.hidden = offered;
  });
  return el('div', { id: 'models-settings' },
    el('h3', {}, 'What can run now'), capability,
    el('p', { class: 'muted small', id: 'model-needs-ocr' },
      'Reading text in images and scanned PDF files uses the OCR models that come with the program ' +
      '(models/ocr beside it); there is nothing to choose.'),
    el('h3', {}, 'Model files'), ...rows.map((r) => r.node),
    el('h3', {}, 'Download'), downloads, none);
}

registerView({ id: 'models', area: 'settings', label: 'Models', order: 77, mount });
