// A meeting started in the recording view while no tray host is on the
// session bus; the meeting runs until the test, having read what the
// indicator was given, ends the run.
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-recording'), 'the recording tab'));
click(await wait(() => $('#meeting-start'), 'the meeting button'));
await wait(() => $('#recording-status')?.textContent === 'Recording a meeting', 'the meeting running');
await shot('meeting-running');
await wait(() => false, 'the test to end the run', 600000);
