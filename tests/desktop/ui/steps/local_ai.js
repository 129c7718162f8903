// The local AI pages in the window: the model server form shows the stored
// server, the prompt panel runs one prompt and a batch with its progress,
// and Stop ends a batch whose second prompt the server never answers; then,
// with a remote provider set up, its model list feeds the provider model
// and the panel's prompt goes to the provider.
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
for (const [cmd, args] of [['set_ai_enabled', { enabled: true }], ['set_ai_provider', { provider: 'openrouter' }],
  ['set_ai_provider_key', { key: 'sk-window' }], ['set_ai_provider_consent', { grantedFor: 'openrouter' }]]) {
  await ipc(`plugin:prefs|${cmd}`, args);
}
click('#open-settings');
click(await wait(() => $('#tab-local-ai'), 'the local AI settings tab again'));
click(await wait(() => $('#provider-models-load'), 'the list button'));
out.listed = await wait(() => $('#provider-models-status').textContent.endsWith('models.') && $$('#provider-models option').map((o) => o.textContent), 'the provider models');
$('#provider-models').value = 'a/text';
click('#provider-models-use');
out.chosen = await wait(async () => (await ipc('plugin:prefs|prefs_read')).ai_provider_model, 'the model stored');
click('#close-settings');
click(await wait(() => $('#tab-ai-prompt'), 'the prompt tab again'));
type('#ai-prompt', 'to the provider');
click('#ai-run');
out.remote = await wait(() => $('#ai-progress').textContent === 'Done.' && $('#ai-answer').textContent, 'the remote answer');
return out;
