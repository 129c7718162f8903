// Tag suggestions on the open note: refused while automatic tagging is
// off, then the tag model's tags listed; the first is added to the note,
// which is saved with it.
const out = {};
const statusLine = () => $('#tag-suggest-status').textContent;
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().includes('Sourdough'), 'the note open');
click(await wait(() => $('#tab-tag-suggest'), 'the suggested tags tab'));
click(await wait(() => $('#tag-suggest'), 'the suggest button'));
out.off = await wait(() => statusLine() && !statusLine().startsWith('Asking') && statusLine(), 'the refusal');
await ipc('plugin:prefs|set_auto_tag_enabled', { enabled: true });
out.prompt = editorText();
click('#tag-suggest');
out.status = await wait(() => /suggested|No new/.test(statusLine()) && statusLine(), 'the suggestions');
out.tags = [...document.querySelectorAll('#tag-suggestions li')].map((li) => li.dataset.tag);
await shot('tag-suggestions');
if (out.tags.length) {
  click('#tag-suggestion-add-0');
  out.added = await wait(() => statusLine().startsWith('Added') && statusLine(), 'the tag added');
  out.left = [...document.querySelectorAll('#tag-suggestions li')].map((li) => li.dataset.tag);
  out.text = editorText();
}
return out;
