// Recording: a voice note and a meeting from the default microphone, the
// input level while recording, and the clips stored so far. The meeting's
// tray icon asks to stop ("meeting:tray-stop") and this view stops it.
import { registerView } from '../core/registry.js';
import { button, el } from '../core/dom.js';
import { listen } from '../core/ipc.js';

export const recordingMessage = (e) => ({
  locked: 'Unlock the vault to record',
  alreadyRecording: 'A recording is already running',
  notRecording: 'Nothing is recording',
  emptyRecording: 'Nothing was recorded',
  silentRecording: 'Only silence was recorded; nothing was stored',
  noInputDevice: 'No microphone was found',
  captureFailed: 'The microphone could not be opened',
  unsupportedSampleRate: 'The microphone records at a rate that cannot be stored',
  import: 'The recording could not be stored',
  internal: 'The recording failed',
})[e?.kind] ?? null;

// One view at a time shows; the events are heard from the start.
const shown = new Set();
const each = (fn) => { for (const s of shown) fn(s); };
listen('voice-record:level', ({ payload }) => each((s) => s.level(payload)));
listen('meeting:level', ({ payload }) => each((s) => s.level(payload)));
listen('voice-record:clip', ({ payload }) => each((s) => s.clip(payload)));
listen('meeting:clip', ({ payload }) => each((s) => s.clip(payload)));
listen('voice-record:clip-failed', () => each((s) => s.clipFailed()));
listen('meeting:clip-failed', () => each((s) => s.clipFailed()));
listen('meeting:tray-stop', () => each((s) => s.trayStop()));

function mount(ctx) {
  let mode = null;  // 'voice' | 'meeting' while recording
  const status = el('p', { id: 'recording-status', role: 'status' }, 'Not recording');
  const meter = el('meter', { id: 'recording-level', min: '0', max: '1', value: '0', 'aria-label': 'Input level' });
  const clips = el('ul', { id: 'recording-clips', class: 'list', 'aria-label': 'Recorded clips' });
  const voiceStart = button('Record voice note', () => start('voice'), { id: 'voice-start' });
  const meetingStart = button('Start meeting', () => start('meeting'), { id: 'meeting-start' });
  const stopButton = button('Stop', () => stop(), { id: 'recording-stop', hidden: true });
  const cancelButton = button('Cancel', () => cancel(), { id: 'recording-cancel', hidden: true });

  // A refusal stays in the view (the status line may soon say something
  // else) until the next start.
  const fail = (e) => {
    const text = recordingMessage(e);
    if (text) ctx.say(text);
    else ctx.fail(e);
    if (mode === null) status.textContent = text ?? ctx.describe(e);
  };
  const draw = () => {
    voiceStart.hidden = meetingStart.hidden = mode !== null;
    stopButton.hidden = cancelButton.hidden = mode === null;
    status.textContent = mode === 'voice' ? 'Recording a voice note' : mode === 'meeting' ? 'Recording a meeting' : 'Not recording';
    if (mode === null) meter.value = 0;
  };
  const addClip = (r) => {
    if (!r?.id) return;
    clips.append(el('li', { class: 'recording-clip', 'data-id': r.id }, el('strong', {}, r.filename), el('span', { class: 'muted small' }, ` ${Math.round((r.size ?? 0) / 1024)} KB`)));
  };
  const start = async (kind) => {
    status.textContent = 'Starting…';
    try {
      await ctx.call('attachments', kind === 'voice' ? 'voice_record_start' : 'meeting_session_start', {});
      mode = kind;
      clips.replaceChildren();
      draw();
    } catch (e) { fail(e); }
  };
  const stop = async () => {
    const was = mode;
    if (!was) return;
    mode = null;
    draw();
    try {
      if (was === 'voice') {
        const r = await ctx.call('attachments', 'voice_record_stop', {});
        if (r) addClip(r);
        ctx.say('Voice note stored');
      } else {
        const r = await ctx.call('attachments', 'meeting_session_stop', {});
        for (const c of r?.clips ?? []) if (!clips.querySelector(`[data-id="${c.id}"]`)) addClip(c);
        ctx.say('Meeting stored');
      }
    } catch (e) { fail(e); }
  };
  const cancel = async () => {
    const was = mode;
    mode = null;
    draw();
    try { await ctx.call('attachments', was === 'meeting' ? 'meeting_session_cancel' : 'voice_record_cancel', {}); } catch (e) { fail(e); }
  };
  const self = {
    level: (v) => { if (mode) meter.value = Math.max(0, Math.min(1, Number(v) || 0)); },
    clip: (r) => addClip(r),
    clipFailed: () => ctx.say('A part of the recording could not be stored'),
    trayStop: () => {
      if (mode === 'meeting') stop();
      else ctx.call('attachments', 'meeting_session_stop', {}).then((r) => { for (const c of r?.clips ?? []) addClip(c); ctx.say('Meeting stored'); }, fail);
    },
  };
  shown.add(self);
  // A lock discards whatever was recording.
  ctx.state.watch('unlocked', () => { if (!ctx.state.get('unlocked')) { mode = null; draw(); } });
  draw();
  return el('div', { id: 'recording' }, status, meter, el('div', { class: 'row' }, voiceStart, meetingStart, stopButton, cancelButton), clips);
}

registerView({ id: 'recording', area: 'sidebar', label: 'Recording', order: 55, mount });
