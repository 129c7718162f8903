// The window with a note open while another device deletes that note: once
// a sync pulls the deletion, the note closes and leaves the list, the tags
// and search, with no reload.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => noteItem('Pier notes'), 'the note listed'));
await wait(() => $('#note-title').textContent === 'Pier notes', 'the note open');
const tags = () => $$('#tag-tree li[data-tag]').map((li) => li.dataset.tag).sort();
click('#tab-tags');
await wait(() => tags().includes('gone-tag'), 'its tag listed');
out.tagsBefore = tags();
// The test's other device deletes the note once it sees this picture.
await shot('opened');
click('#tab-sync-status');
await wait(() => $('#sync-now'), 'the sync view');
for (const t0 = Date.now(); Date.now() - t0 < 60000 && noteItem('Pier notes');) {
  $('#sync-status-line').textContent = '';
  click('#sync-now');
  await wait(() => $('#sync-status-line').textContent, 'the sync answered');
  await sleep(250);
}
out.list = $$('#note-list li').map((li) => li.textContent).sort();
out.openNote = $('#note-title').textContent;
await wait(() => !tags().includes('gone-tag'), 'its tag gone', 10000).catch(() => {});
out.tagsAfter = tags();
click('#tab-search');
$('#search-info').textContent = '';
type('#search-input', 'driftwood');
await wait(() => $('#search-info').textContent, 'the search answered');
out.driftwood = $$('#search-results li strong').map((s) => s.textContent);
await shot('pulled');
return out;
