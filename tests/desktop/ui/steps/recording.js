// The recording view in the real window: a voice note recorded from the
// microphone (the test's sound server, fed with speech) and stored, then a
// meeting started and stopped, its clip listed.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-recording'), 'the recording tab'));
click(await wait(() => $('#voice-start'), 'the voice note button'));
await wait(() => $('#recording-status')?.textContent === 'Recording a voice note', 'the voice note running');
await wait(() => Number($('#recording-level')?.value) > 0.05, 'the input level');
await shot('voice-level');
await sleep(1500);
click('#recording-stop');
out.voice = await wait(() => $('#recording-clips li strong')?.textContent, 'the stored voice note');
await shot('voice-stored');
click(await wait(() => !$('#meeting-start').hidden && $('#meeting-start'), 'the meeting button'));
await wait(() => $('#recording-status')?.textContent === 'Recording a meeting', 'the meeting running');
await wait(() => Number($('#recording-level')?.value) > 0.05, 'the meeting level');
await shot('meeting-level');
await sleep(1000);
click('#recording-stop');
out.meeting = await wait(() => $('#recording-clips li strong')?.textContent, 'the stored meeting clip');
await shot('meeting-stored');
click('#tab-attachments');
await wait(() => $('#attachment-refresh'), 'the refresh button');
// The meeting's clip may still be on its way into the attachments when the
// list is first drawn: a person refreshes until it shows.
const listed = () => {
  const names = $$('#attachment-list li.attachment strong').map((s) => s.textContent);
  return names.includes('Meeting.wav') && names.includes('Voice note.wav') && names.sort();
};
const names = () => $$('#attachment-list li.attachment strong').map((s) => s.textContent).join(', ');
try {
  await clickUntil('#attachment-refresh', listed, 'both recordings among the attachments', 60000);
} catch (e) {
  throw new Error(`${e.message}; listed: ${names()}; clips: ${$$('#recording-clips li strong').map((s) => s.textContent).join(', ')}`);
}
out.listed = listed();
return out;
