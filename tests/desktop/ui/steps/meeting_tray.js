// A meeting started in the recording view and stopped from the tray icon,
// which the test clicks as the desktop's tray host does; then a second
// meeting, stopped with the view's button, shows the same icon again.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-recording'), 'the recording tab'));
click(await wait(() => $('#meeting-start'), 'the meeting button'));
await wait(() => $('#recording-status')?.textContent === 'Recording a meeting', 'the meeting running');
await shot('meeting-running');
out.stopped = await wait(() => $('#recording-clips li strong')?.textContent, 'the meeting stopped from the tray', 120000);
out.status = $('#recording-status')?.textContent;
await shot('meeting-stopped');
click('#tab-attachments');
click(await wait(() => $('#attachment-refresh'), 'the refresh button'));
out.listed = await wait(() => {
  const names = $$('#attachment-list li.attachment strong').map((s) => s.textContent);
  return names.includes('Meeting.wav') && names.sort();
}, 'the meeting among the attachments');
click('#tab-recording');
click(await wait(() => !$('#meeting-start').hidden && $('#meeting-start'), 'the meeting button again'));
await wait(() => $('#recording-status')?.textContent === 'Recording a meeting', 'the second meeting running');
await wait(() => Number($('#recording-level')?.value) > 0.05, 'the second meeting level');
// The test sees the icon shown again while this meeting runs.
await sleep(1500);
click('#recording-stop');
out.second = await wait(() => $('#recording-clips li strong')?.textContent, 'the second meeting stored');
return out;
