// Plain files on the locked screen: a file handed over at start is listed,
// one opened by its path, edited and saved;
// with the switch off, nothing more opens.
const out = {};
const names = () => $$('#plain-list option').map((o) => o.textContent);
await wait(() => names().includes('start.md'), 'the file from the command line');
out.started = names();
type('#plain-path', FILE);
click('#plain-open-path');
await wait(() => names().includes('notes.md'), 'the file opened by its path');
$('#plain-list').value = $$('#plain-list option').find((o) => o.textContent === 'notes.md').value;
$('#plain-list').dispatchEvent(new Event('change'));
out.text = $('#plain-text').value;
$('#plain-text').value = 'one\nedited\n';
click('#plain-save');
await wait(() => /^Saved/.test($('#plain-status').textContent), 'saved');
await shot('saved');
out.saved = $('#plain-status').textContent;
// The switch off: opening is refused, the open file still saves.
click('#plain-gate');
await wait(async () => (await window.__ZUVO_IPC__.invoke('plugin:plain-file|gate_get', {})) === false, 'the switch off');
type('#plain-path', OTHER);
click('#plain-open-path');
await wait(() => /switched off/.test($('#plain-status').textContent), 'opening refused');
out.refused = $('#plain-status').textContent;
out.names = names();
$('#plain-text').value = 'one\nagain\n';
click('#plain-save');
try {
  await wait(() => /^Saved/.test($('#plain-status').textContent), 'saved again');
} catch (e) {
  throw new Error(`${e.message}; the view's line: "${$('#plain-status').textContent}"`);
}
await shot('gate-off');
return out;
