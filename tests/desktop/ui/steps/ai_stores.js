// The chats and agent memory views as a person uses them: a chat read as its
// turns, renamed and deleted; a memory listed, one added, edited and
// deleted; the directives saved.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'the workspace');
click(await wait(() => $('#tab-chats'), 'the chats tab'));
click(await wait(() => $('#chats-list [data-role=read]'), 'the chat listed'));
out.turns = await wait(() => !$('#chats-thread').hidden && $$('#chats-thread li').map((li) => li.textContent), 'the turns');
await shot('chat-read');
click('#chats-list [data-role=rename]');
await answerPrompt('Tides');
out.renamed = await wait(() => $('#chats-list [data-role=read]')?.textContent === 'Tides' && 'Tides', 'the rename');
click('#chats-list [data-role=delete]');
await dialogButton('confirm');
await wait(() => $('#chats-list li.muted'), 'the chat gone');
out.chats = (await ipc('plugin:chats|chats_list')).length;

click('#open-settings');
click(await wait(() => $('#tab-memory'), 'the memory tab'));
out.memory = await wait(() => $('#memory-list [data-role=text]')?.textContent, 'the memory listed');
click('#memory-add');
await answerPrompt('Likes tide pools');
await wait(() => $$('#memory-list li[data-id]').length === 2, 'the memory added');
const added = () => $$('#memory-list li[data-id]').find((li) => li.textContent.includes('tide pools'));
click(added().querySelector('[data-role=edit]'));
await answerPrompt('Likes rock pools');
await wait(() => $$('#memory-list [data-role=text]').some((t) => t.textContent === 'Likes rock pools'), 'the edit');
const first = $$('#memory-list li[data-id]').find((li) => li.textContent.includes(out.memory));
click(first.querySelector('[data-role=delete]'));
await dialogButton('confirm');
await wait(() => $$('#memory-list li[data-id]').length === 1, 'the memory deleted');
out.left = $$('#memory-list [data-role=text]').map((t) => t.textContent);
type('#memory-directives', 'Be brief\nUse metric units');
click('#memory-save-directives');
await wait(() => status() === 'Directives saved.', 'the directives saved');
out.directives = (await ipc('plugin:memory|personality_read')).directives.map((d) => d.text);
await shot('memory');
return out;
