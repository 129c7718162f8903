// A chat as a person holds it. RUN 1: a new chat, a message and the
// model's answer, a second message stopped while the model answers, the
// chat renamed. RUN 2 (after a restart): the chat reopened with its turns,
// then deleted.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $('#tab-chats'), 'the chats tab'));
const turns = () => $$('#chats-thread .chat-turn').map((li) => `${li.dataset.role}: ${li.querySelector('.chat-text').textContent}`);
const titles = () => $$('#chats-list li[data-id] [data-role=read]').map((b) => b.textContent);
const rowOf = (title) => $$('#chats-list li[data-id]').find((li) => li.querySelector('[data-role=read]').textContent === title);
if (RUN === 1) {
  out.empty = await wait(() => $('#chats-list li.muted')?.textContent, 'the empty list');
  click('#chat-new');
  type('#chat-input', 'Where do herons wait?');
  click('#chat-send');
  out.answered = await wait(() => turns().length === 2 && turns(), 'the answer');
  out.progressAfter = $('#chat-progress').textContent;
  out.listed = await wait(() => titles().length === 1 && titles(), 'the chat listed');
  out.titleAnswered = await wait(() => $('#chat-title').textContent !== 'New chat' && $('#chat-title').textContent, 'the title shown');
  await shotThemes('chat-answered');
  // The second answer never comes: Stop ends the wait.
  type('#chat-input', 'And when?');
  click('#chat-send');
  out.progress = await wait(() => !$('#chat-stop').hidden && /answering/.test($('#chat-progress').textContent) && $('#chat-progress').textContent, 'the progress');
  await shotThemes('chat-answering');
  click('#chat-stop');
  out.stopped = await wait(() => $('#chat-stop').hidden && $('#chat-progress').textContent, 'the stop');
  out.afterStop = turns();
  click(rowOf(out.listed[0]).querySelector('[data-role=rename]'));
  await answerPrompt('Heron questions');
  out.renamed = await wait(() => titles()[0] === 'Heron questions' && $('#chat-title').textContent, 'the rename');
} else {
  out.listed = await wait(() => titles().length && titles(), 'the chat listed after the restart');
  click(rowOf('Heron questions').querySelector('[data-role=read]'));
  out.reopened = await wait(() => turns().length && turns(), 'the chat reopened');
  out.title = $('#chat-title').textContent;
  await shotThemes('chat-reopened');
  click(rowOf('Heron questions').querySelector('[data-role=delete]'));
  await dialogButton('confirm');
  out.afterDelete = await wait(() => $('#chats-list li.muted')?.textContent, 'the chat deleted');
  out.threadAfterDelete = turns();
}
return out;
