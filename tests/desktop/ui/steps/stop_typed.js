// Types into the open note, then asks for a picture whose name carries the
// page's clock, the test's cue to stop the program at once; then waits for
// the stop, which ends the page.
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().startsWith('# Harbour'), 'the note opened');
await typeInEditor(TYPED);
await wait(() => editorText().endsWith(TYPED), 'the text typed');
await shot(`typed-${Date.now()}`);
await new Promise(() => {});
