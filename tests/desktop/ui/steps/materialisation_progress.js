// A device opened while the server holds many notes it has not written yet:
// the sync view's line counts the notes written while the pull runs, and
// says nothing of it once the pull is done.
const out = { seen: [] };
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list'), 'the vault opened');
click('#tab-sync-status');
await wait(() => $('#sync-now'), 'the sync view');
const line = () => $('#sync-unsynced').textContent;
const fetching = () => /Fetching \d+ of \d+\./.test(line());
click('#sync-now');
await wait(fetching, 'the pull under way', 120000);
await shot('fetching');
for (const t0 = Date.now(); fetching() && Date.now() - t0 < 180000; await sleep(20)) {
  const text = line().match(/Fetching \d+ of \d+\./)[0];
  if (out.seen[out.seen.length - 1] !== text) out.seen.push(text);
}
out.after = line();
await shot('fetched');
return out;
