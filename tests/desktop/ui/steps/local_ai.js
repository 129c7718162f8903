// The local AI pages in the window: the model server form shows the stored
// server, the prompt panel runs one prompt and a batch with its progress,
// and Stop ends a batch whose second prompt the server never answers.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-local-ai'), 'the local AI settings tab'));
out.endpoint = await wait(() => $('#ai-endpoint-status')?.textContent, 'the endpoint read');
out.url = $('#ai-endpoint-url').value;
click('#provider-models-load');
out.models = await wait(() => ($('#provider-models-status').textContent !== 'Asking the provider…') && $('#provider-models-status').textContent, 'the model list answered');
await shot('local-ai-settings');
click('#close-settings');
click(await wait(() => $('#tab-ai-prompt'), 'the prompt tab'));
type('#ai-prompt', 'say hi');
click('#ai-run');
out.single = await wait(() => $('#ai-progress').textContent === 'Done.' && $('#ai-answer').textContent, 'the answer');
type('#ai-prompt', 'one\ntwo\nthree');
click('#ai-run-batch');
out.batch = await wait(() => $('#ai-progress').textContent === 'Done.' && $('#ai-answer').textContent, 'the batch');
type('#ai-prompt', 'four\nfive\nsix');
click('#ai-run-batch');
await wait(() => $('#ai-progress').textContent === '1 answered', 'the first of the stalled batch');
click('#ai-stop');
out.stopped = await wait(() => $('#ai-progress').textContent.startsWith('Stopped') && $('#ai-progress').textContent, 'the batch stopped');
out.stoppedAnswer = $('#ai-answer').textContent;
await shot('local-ai-prompt');
return out;
