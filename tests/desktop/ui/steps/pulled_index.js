// A note open in the window while another device gives the note linking to
// it a tag and a link: once a sync pulls the change, the tag pane and the
// open note's backlinks show it, with no reload.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => noteItem('Mooring plan'), 'the target note listed'));
await wait(() => $('#note-title').textContent === 'Mooring plan', 'the target note open');
click('#tab-tags');
click('#tab-links');
const tags = () => $$('#tag-tree li[data-tag]').map((li) => li.dataset.tag).sort();
const backlinks = () => $$('#backlinks li[data-id]').map((li) => li.textContent).filter((t) => t).sort();
await wait(() => $('#backlinks li'), 'the backlinks listed');
out.tagsBefore = tags();
out.backlinksBefore = backlinks();
// The test's other device edits once it sees this picture.
await shot('opened');
click('#tab-sync-status');
await wait(() => $('#sync-now'), 'the sync view');
for (const t0 = Date.now(); Date.now() - t0 < 60000;) {
  $('#sync-status-line').textContent = '';
  click('#sync-now');
  await wait(() => $('#sync-status-line').textContent, 'the sync answered');
  if (tags().includes('tides') && backlinks().includes('Harbour log')) break;
  await sleep(500);
}
out.tagsAfter = tags();
out.backlinksAfter = backlinks();
out.openNote = $('#note-title').textContent;
await shot('pulled');
return out;
