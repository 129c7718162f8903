// The window of a device whose copy of a note was marked deleted by a pull
// (the note was deleted on another device), opened after a restart: the
// note is in no list, search, tag or backlink, and a link to it reads as
// unresolved.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => noteItem('Mooring plan') && noteItem('Harbour log'), 'the live notes listed');
const tags = () => $$('#tag-tree li[data-tag]').map((li) => li.dataset.tag).sort();
click('#tab-tags');
await wait(() => tags().includes('kept-tag'), 'the tags listed');
out.tagsAtStart = tags();
await shot('unlocked');

const hits = async (query) => {
  click('#tab-search');
  $('#search-info').textContent = '';
  type('#search-input', query);
  await wait(() => $('#search-info').textContent, `the search for ${query} answered`);
  return $$('#search-results li strong').map((s) => s.textContent).sort();
};
out.berth = await hits('berth');
out.driftwood = await hits('driftwood');
await shot('searched');

const backlinks = () => $$('#backlinks li[data-id]').map((li) => li.textContent).filter((t) => t).sort();
click(noteItem('Mooring plan'));
await wait(() => $('#note-title').textContent === 'Mooring plan', 'the target note open');
click('#tab-links');
await wait(() => backlinks().includes('Harbour log'), 'the backlinks listed');
out.backlinks = backlinks();
await shot('backlinks');

click(noteItem('Harbour log'));
await wait(() => $('#note-title').textContent === 'Harbour log' && $$('#preview a.wikilink').length >= 2, 'the links rendered');
out.links = $$('#preview a.wikilink').map((a) => [a.dataset.target, a.classList.contains('unresolved')]).sort();
await shot('links');

out.list = $$('#note-list li').map((li) => li.textContent).sort();
out.trash = $('#trash-folder')?.textContent ?? null;
out.count = $('#note-count')?.textContent ?? null;
click('#tab-tags');
out.tagsAtEnd = tags();
return out;
