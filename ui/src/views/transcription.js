// The transcript of an audio attachment, in the details panel: the stored
// transcript, Start to transcribe it on this device with the text of each
// 30-second window shown as it is decoded, and Stop, which keeps what was
// decoded so far. The attachments view opens it with "Transcribe".
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';

const TRANSCRIBE_ERRORS = {
  NoModel: 'No transcription model is chosen. Choose one in Settings → Models.',
  ModelLoadFailed: 'The transcription model could not be loaded.',
  TranscriptionFailed: 'This recording could not be transcribed.',
  AudioTooLong: 'This recording is too long to transcribe.',
  FeatureOff: 'Transcription is switched off for this vault.',
  VaultLocked: 'Unlock the vault to transcribe.',
  NotReady: 'Unlock the vault to read its transcripts.',
  RemoteBarred: 'Recordings are transcribed only on this device.',
};

// The sentence for a transcription failure (the code's name), else null.
export function transcriptionErrorText(e) {
  return TRANSCRIBE_ERRORS[typeof e === 'string' ? e : e?.kind] ?? null;
}

// Whether an attachment is a recording the transcriber can read.
export const isRecording = (a) => /^audio\/(x-)?(wav|wave)$/.test(a?.content_type ?? '') || /\.wav$/i.test(a?.filename ?? '');

let nextChannel = 1;

function mount(ctx) {
  let current = null;  // the attachment shown
  let running = false;
  const title = el('h3', { id: 'transcription-title' }, 'Transcript');
  const status = el('p', { id: 'transcription-status', role: 'status', class: 'muted' }, 'Choose “Transcribe” on a recording in Attachments.');
  const segments = el('ol', { id: 'transcription-segments', class: 'list small', 'aria-label': 'Decoded segments', 'aria-live': 'polite' });
  const stored = el('pre', { id: 'transcription-stored', class: 'attachment-text' });
  const startButton = button('Start', () => start(), { id: 'transcription-start', disabled: true });
  const stopButton = button('Stop', () => stop(), { id: 'transcription-stop', hidden: true });

  const draw = () => {
    startButton.disabled = !current || running;
    startButton.hidden = running;
    stopButton.hidden = !running;
  };
  const say = (e) => { status.textContent = transcriptionErrorText(e) ?? ctx.describe(e); };
  const readStored = async () => {
    if (!current) return;
    try {
      const text = await ctx.call('local-inference', 'read_transcript', { attachmentId: current.id });
      stored.textContent = text ?? '';
      if (!running) status.textContent = text ? 'Stored transcript' : 'No transcript yet';
    } catch (e) { say(e); }
  };
  const show = async (a) => {
    if (running || !a) return;
    current = a;
    title.textContent = `Transcript of ${a.filename}`;
    segments.replaceChildren();
    stored.textContent = '';
    draw();
    await readStored();
  };
  const start = async () => {
    if (!current || running) return;
    const a = current;
    const channel = `transcribe-${nextChannel++}`;
    running = true;
    segments.replaceChildren();
    status.textContent = 'Transcribing…';
    draw();
    const off = ctx.listen('local-inference://channel', ({ payload }) => {
      if (payload?.channel === channel && typeof payload.message === 'string')
        segments.append(el('li', { class: 'transcription-segment' }, payload.message));
    });
    let outcome = 'Transcribed';
    try {
      await ctx.call('local-inference', 'transcribe', { attachmentId: a.id, onSegment: channel });
      if (stopButton.dataset.stopped === 'true') outcome = 'Stopped; the text so far is stored';
    } catch (e) {
      outcome = null;
      say(e);
    } finally {
      await off?.();
      running = false;
      delete stopButton.dataset.stopped;
      draw();
    }
    // A failure stays in the status line; a transcript is read back as stored.
    if (!outcome) return;
    await readStored();
    status.textContent = outcome;
  };
  const stop = async () => {
    if (!running) return;
    stopButton.dataset.stopped = 'true';
    status.textContent = 'Stopping…';
    try { await ctx.call('local-inference', 'chat_stop', {}); } catch (e) { say(e); }
  };

  ctx.state.watch('transcriptionTarget', (a) => { show(a); });
  const initial = ctx.state.get('transcriptionTarget');
  if (initial) show(initial);
  draw();
  return el('div', { id: 'transcription' }, title, status,
    el('div', { class: 'row' }, startButton, stopButton),
    el('h4', {}, 'Live segments'), segments,
    el('h4', {}, 'Stored transcript'), stored);
}

registerView({ id: 'transcription', area: 'inspector', label: 'Transcript', order: 45, mount });
