// The models page in the window: the capability report, a file of the
// user's own recorded and removed, a path inside the vaults folder and a
// file that is no model refused with their sentences,
// and the tag model downloaded with its progress, then a download cancelled.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-models'), 'the models settings tab'));
out.capability = await wait(() => $$('#model-capability li').length === 3 && $$('#model-capability li').map((li) => li.textContent), 'the report');
out.before = await wait(() => $('#model-path-generation').textContent, 'the generation path');
type('#model-path-input-generation', OWN_MODEL);
click('#model-set-generation');
out.recorded = await wait(() => $('#model-status-generation').textContent.startsWith('Recorded') && $('#model-path-generation').textContent, 'the recorded path');
out.capabilityAfter = await wait(() => $('#model-capability li')?.textContent === 'Text generation: ready' && $('#model-capability li').textContent, 'the report again');
type('#model-path-input-tag', VAULT_FILE);
click('#model-set-tag');
out.refused = await wait(() => $('#model-status-tag').textContent.startsWith('A file') && $('#model-status-tag').textContent, 'the refusal');
out.needs = $('#model-needs-transcription').textContent;
type('#model-path-input-transcription', TEXT_FILE);
click('#model-set-transcription');
out.notModel = await wait(() => $('#model-status-transcription').textContent.startsWith('That file') && $('#model-status-transcription').textContent, 'the refusal of a text file');
click('#model-remove-generation');
out.removed = await wait(() => $('#model-status-generation').textContent === 'Removed.' && $('#model-path-generation').textContent, 'the removal');
click('#model-download-tag');
out.installed = await wait(() => $('#model-download-progress').textContent === 'Installed.', 'the download installed', 120000);
out.tagPath = await wait(() => $('#model-path-tag').textContent.endsWith('model.gguf') && $('#model-path-tag').textContent, 'the tag path');
await shot('models-installed');
click('#model-download-tag');
await wait(() => $('#model-download-progress').textContent.includes(' of '), 'the second download under way', 60000);
click('#model-download-cancel');
out.cancelled = await wait(() => $('#model-download-progress').textContent === 'Download cancelled.', 'the download cancelled');
return out;
