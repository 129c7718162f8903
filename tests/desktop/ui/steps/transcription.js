// The transcript panel in the window: a short recording transcribed from
// the attachments list with its segments shown live and the transcript
// stored, then a long one stopped after its first segment, then a file that
// is no recording refused.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-attachments'), 'the attachments tab'));
click(await wait(() => $(`#attachment-list li[data-id="${SHORT}"] [data-action=transcribe]`), 'the transcribe button'));
out.title = await wait(() => $('#transcription-status')?.textContent === 'No transcript yet' && $('#transcription-title').textContent, 'the empty panel');
click('#transcription-start');
out.stored = await wait(() => $('#transcription-status').textContent === 'Transcribed' && $('#transcription-stored').textContent, 'the stored transcript', 60000);
out.segments = $$('#transcription-segments li').map((li) => li.textContent);
await shot('transcribed');
click(await wait(() => $(`#attachment-list li[data-id="${LONG}"] [data-action=transcribe]`), 'the long recording'));
await wait(() => $('#transcription-title').textContent.endsWith('meeting.wav') && $('#transcription-status').textContent === 'No transcript yet', 'the long recording shown');
click('#transcription-start');
await wait(() => $$('#transcription-segments li').length > 0 && !$('#transcription-stop').hidden, 'the first segment', 60000);
click('#transcription-stop');
out.stopped = await wait(() => $('#transcription-status').textContent.startsWith('Stopped') && $('#transcription-stored').textContent, 'the stopped transcript', 60000);
out.stoppedSegments = $$('#transcription-segments li').map((li) => li.textContent);
await shot('stopped');
click(await wait(() => $(`#attachment-list li[data-id="${BROKEN}"] [data-action=transcribe]`), 'the broken file'));
await wait(() => $('#transcription-title').textContent.endsWith('broken.wav') && $('#transcription-status').textContent === 'No transcript yet', 'the broken file shown');
click('#transcription-start');
out.broken = await wait(() => !$('#transcription-start').hidden && $('#transcription-status').textContent.startsWith('This') && $('#transcription-status').textContent, 'the refusal');
return out;
