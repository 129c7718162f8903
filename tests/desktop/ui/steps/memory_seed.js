// The memory seeding page in the window: the outline refused while AI is
// off, then shown for the vault once AI is on; the status, a run whose
// proposals are kept in part and added, and a run cancelled while the
// model answers.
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
click('#seed-status-check');
out.status = await wait(() => $('#seed-status').textContent, 'the status');
click('#seed-generate');
await wait(() => $('#seed-candidates li'), 'the proposals');
out.proposed = $('#seed-progress').textContent;
out.candidates = [...document.querySelectorAll('#seed-candidates li')].map((li) => li.textContent.trim());
click('#seed-candidate-1');
await shot('memory-seed');
click('#seed-apply');
out.result = await wait(() => $('#seed-result').textContent, 'the apply result');
out.after = await wait(() => $('#seed-status').textContent.includes('seeded entries') && $('#seed-status').textContent, 'the new status');
click('#seed-generate');
await wait(() => !$('#seed-cancel').hidden && $('#seed-progress').textContent.startsWith('Asking'), 'the model asked');
click('#seed-cancel');
out.cancelled = await wait(() => $('#seed-cancel').hidden && $('#seed-progress').textContent, 'the stop');
return out;
