// The person identity page of the settings: a new person's phrase shown
// once and gone from the page when the person says it is written down, the
// status and account number, a lock, and forgetting behind its question.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#open-settings');
click(await wait(() => $('#tab-sync-person'), 'the person settings tab'));
out.before = await wait(() => $('#person-status')?.textContent, 'the status line');
click('#person-create');
out.phrase = await wait(() => !$('#person-new-phrase').hidden && $('#person-new-phrase-words').textContent, 'the new phrase');
out.status = await wait(() => $('#person-status').textContent.includes('unlocked') && $('#person-status').textContent, 'the status');
out.number = await wait(() => $('#person-account-number').textContent, 'the account number');
out.personId = $('#person-id').textContent;
await shot('person-created');
click('#person-phrase-done');
out.phraseAfter = $('#person-new-phrase-words')?.textContent ?? '';
out.hidden = $('#person-new-phrase').hidden;
click('#person-lock');
out.locked = await wait(() => $('#person-status').textContent.endsWith('; locked') && $('#person-status').textContent, 'the lock');
click('#person-forget');
click(await wait(() => $('dialog [data-role=confirm]'), 'the forget question'));
out.forgotten = await wait(() => $('#person-status').textContent.startsWith('No person') && $('#person-status').textContent, 'the forgetting');
click('#close-settings');
return out;
