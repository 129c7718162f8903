// Saved views as a person makes them. RUN 1 makes a view of the tagged
// notes, opens it, changes its filter to "tagged or in a folder" and its
// form to a list, makes a versioned view and approves it, moves it up and
// deletes a third; RUN 2 finds them kept, in their order, and opens one.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => noteItem('Harbour') && noteItem('Tides') && noteItem('Berths'), 'the notes listed');
await wait(() => document.documentElement.dataset.theme, 'the preferences read');
const listed = () => $$('#view-list li[data-view]').map((li) => li.querySelector('strong').textContent);
const rows = () => $$('#view-results [data-row] a').map((a) => a.textContent).sort();
const pick = (node, value) => { node.value = value; node.dispatchEvent(new Event('change', { bubbles: true })); };
const rowOf = (name) => $$('#view-list li[data-view]').find((li) => li.querySelector('strong').textContent === name);
click('#open-views');
await wait(() => !$('#saved-views').hidden, 'the views pane');
if (RUN === 1) {
  // The index knows the tag once the notes are indexed.
  await wait(async () => ((await ipc('plugin:vault-indices|vault_indices_by_tag', { foldedTag: 'boat' })) ?? []).length === 1, 'the tag indexed');
  click('#view-new');
  type('#view-name', 'Boats');
  pick($('#view-filter [data-filter-kind]'), 'hasTag');
  type('#view-filter [data-filter-member=tag]', 'boat');
  click('#view-save');
  await wait(() => listed().includes('Boats'), 'the view listed');
  out.firstRows = await wait(() => rows().length && rows(), 'the view opened');
  out.firstType = $('#view-results [data-view-type]').dataset.viewType;
  await shot('view-table');

  click(rowOf('Boats').querySelector('[data-view-edit]'));
  pick(await wait(() => $('#view-filter [data-filter-kind]'), 'the form'), 'or');
  click('#view-filter [data-filter-add]');
  click('#view-filter [data-filter-add]');
  const kids = $$('#view-filter .filter-child');
  type(kids[0].querySelector('[data-filter-member=tag]'), 'boat');
  pick(kids[1].querySelector('[data-filter-kind]'), 'inFolder');
  type($$('#view-filter .filter-child')[1].querySelector('[data-filter-member=path]'), 'work');
  pick($('#view-type'), 'list');
  click('#view-save');
  out.editedRows = await wait(() => rows().length === 2 && rows(), 'the changed view opened');
  out.editedType = $('#view-results [data-view-type]').dataset.viewType;
  await shot('view-list');

  click('#view-new');
  type('#view-name', 'Open tasks');
  type('#view-version-number', '3');
  type('#view-write-fields', 'status');
  click('#view-save');
  await wait(() => listed().includes('Open tasks'), 'the second view');
  click(await wait(() => rowOf('Open tasks')?.querySelector('[data-view-approve]'), 'the approve button'));
  await wait(() => rowOf('Open tasks')?.querySelector('[data-view-withdraw]'), 'approved');
  click(rowOf('Open tasks').querySelector('[data-view-up]'));
  await wait(() => listed()[0] === 'Open tasks', 'moved up');

  click('#view-new');
  type('#view-name', 'Scratch');
  click('#view-save');
  await wait(() => listed().includes('Scratch'), 'the third view');
  click(rowOf('Scratch').querySelector('[data-view-delete]'));
  await dialogButton('confirm');
  await wait(() => !listed().includes('Scratch'), 'deleted');
  out.order = listed();
  await shot('views');
} else {
  out.order = await wait(() => listed().length && listed(), 'the views kept');
  out.approved = !!rowOf('Open tasks')?.querySelector('[data-view-withdraw]');
  click(rowOf('Boats').querySelector('[data-view-open]'));
  // The view follows the index as the unlock fills it.
  out.rows = await wait(() => rows().length === 2 && rows(), 'the view opened with both notes');
  out.type = $('#view-results [data-view-type]').dataset.viewType;
}
return out;
