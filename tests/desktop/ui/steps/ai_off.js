// The AI settings with AI switched off: the pages say it is off and how to
// turn it on; nothing is shown or kept as an error.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-group-ai'), 'the AI settings'));
out.memory = await wait(() => $('#memory-count')?.textContent, 'the memory page answered', 10000).catch(() => '');
await shotThemes('ai-off');
click('#tab-group-about');
out.errors = await wait(() => $$('#recent-errors li').length && $$('#recent-errors li .error-kind').map((c) => c.textContent), 'the recent errors');
out.statusKind = $('#status').dataset.kind ?? '';
out.status = status();
return out;
