// The memory seeding page in the window: the outline refused while AI is
// off, then shown for the vault once AI is on.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-memory-seed'), 'the memory seeding tab'));
click(await wait(() => $('#seed-preview-show'), 'the preview button'));
out.off = await wait(() => !$('#seed-summary').textContent.startsWith('Reading') && $('#seed-summary').textContent, 'the refusal');
await ipc('plugin:prefs|set_ai_enabled', { enabled: true });
click('#seed-preview-show');
out.summary = await wait(() => $('#seed-summary').textContent.endsWith('characters.') && $('#seed-summary').textContent, 'the summary');
out.preview = $('#seed-preview').textContent;
await shot('memory-seed');
return out;
