// The recording view on a machine with no microphone (no sound server):
// each start is refused at once with the reason, nothing says it records.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-recording'), 'the recording tab'));
const attempt = async (button) => {
  click(await wait(() => !$(button).hidden && $(button), button));
  // The view's answer once the start returned: the refusal, or that it records.
  const said = await wait(() => $('#recording-status').textContent !== 'Starting…' && $('#recording-status').textContent, `the answer to ${button}`);
  await frames();
  return { said, stopShown: !$('#recording-stop').hidden };
};
out.meeting = await attempt('#meeting-start');
await shotThemes('meeting-refused');
out.voice = await attempt('#voice-start');
await shotThemes('voice-refused');
out.stopAfter = await ipc('plugin:attachments|meeting_session_stop', {}).then(() => 'stopped', (e) => e?.kind ?? String(e));
return out;
