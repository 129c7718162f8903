// A model server typed into the settings serves the next message at once,
// with no restart: the Chats tab asks it and shows its answer.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-local-ai'), 'the local AI settings tab'));
await wait(() => $('#ai-endpoint-status')?.textContent, 'the endpoint read');
type('#ai-endpoint-url', SERVER);
type('#ai-endpoint-model', 'm');
const before = $('#ai-endpoint-status').textContent;
click('#ai-endpoint-save');
out.saved = await wait(() => $('#ai-endpoint-status').textContent !== before && $('#ai-endpoint-status').textContent, 'the server saved');
await shotThemes('endpoint-saved');
click('#close-settings');
click(await wait(() => $('#tab-chats'), 'the chats tab'));
click('#chat-new');
type('#chat-input', 'Is anyone there?');
click('#chat-send');
out.answer = await wait(() => {
  const t = $$('#chats-thread .chat-turn');
  if (t.length === 2) return t[1].querySelector('.chat-text').textContent;
  return !$('#chat-progress').textContent.includes('answering') && $('#chat-progress').textContent;
}, 'the answer or a refusal');
return out;
