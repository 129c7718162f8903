// Typing as a person does, with real key presses through the X server
// (xdotool) and the window manager the test started. MODE picks the run:
//   "close":   unlock, open the note, type a line, press Alt+F4 at once;
//   "reopen":  unlock and read the note back;
//   "typing":  the other faults, each step checked on the page and in the
//              stored notes.
const typeKeys = (text) => keys('type', '--delay', '40', text);
const stored = (id) => ipc('plugin:notes|note_read', { noteId: id });
const unlockByKeys = async () => {
  await wait(() => $$('#vault-list li').length === 1, 'the vault listed');
  // A click on a field does not focus it from a script: focus, then keys.
  $('#password').focus();
  await typeKeys(PASSWORD);
  await pressKey('Return');
  await wait(() => $('#workspace'), 'unlocked');
  await wait(() => noteItem('Meeting'), 'the note listed');
};
const openByClick = async (title) => {
  await wait(() => noteItem(title), `${title} listed`);
  await clickUntil(() => noteItem(title), () => $('#note-title')?.textContent === title, `${title} open`);
  $('#editor .cm-content').focus();
  await pressKey('ctrl+End');
};
const noDialogAfter = async (ms) => { await sleep(ms); return $$('dialog').length; };

if (MODE === 'close') {
  await unlockByKeys();
  await openByClick('Meeting');
  await typeKeys('\ntyped just before closing');
  // Closed well before the pause that saves by itself, once the page holds
  // every key typed (the keys reach it after xdotool is done, later still
  // on a loaded machine): what the page shows at the close is what is kept.
  await wait(() => editorText().endsWith('typed just before closing'), 'the line typed');
  await pressKey('alt+F4');
  await sleep(20000);
  return { stillOpen: true };
}

if (MODE === 'reopen') {
  await unlockByKeys();
  await openByClick('Meeting');
  return { text: editorText() };
}

const out = {};
await unlockByKeys();
await shot('unlocked');

// Nothing open: the editor takes no keys and says how to start a note.
click('#editor');
$('#editor .cm-content')?.focus();
await typeKeys('lost words');
out.noNoteText = editorText();
out.noNoteHint = $('#no-note')?.hidden === false ? $('#no-note').textContent : null;
await shot('no-note');

// A new note from the button: one Enter in its prompt, one note, the cursor
// below the front matter.
click('#new-note');
await wait(() => $('dialog [data-role=prompt]'), 'the new-note prompt');
await typeKeys('Standup');
await pressKey('Return');
await wait(() => $('#note-title')?.textContent === 'Standup', 'Standup open');
out.dialogsAfterNew = await noDialogAfter(800);
await typeKeys('first words');
await pressKey('ctrl+s');
await wait(() => $('#dirty').textContent === '', 'saved');
const standup = ctx_noteId();
out.standup = await stored(standup);
await shot('standup');

// Rename by Enter: applied once, no second prompt behind "Update links".
click('#rename-note');
await wait(() => $('dialog [data-role=prompt]'), 'the rename prompt');
await pressKey('ctrl+a');
await typeKeys('Daily standup');
await pressKey('Return');
await wait(() => $('#note-title')?.textContent === 'Daily standup', 'renamed');
out.dialogsAfterRename = await noDialogAfter(1000);
out.renamed = await stored(standup);

// Move by Enter: once.
click('#move-note');
await wait(() => $('dialog [data-role=prompt]'), 'the move prompt');
await pressKey('ctrl+a');
await typeKeys('Work');
await pressKey('Return');
out.dialogsAfterMove = await noDialogAfter(1000);
out.moved = await stored(standup);
await shot('moved');

// Today: the cursor at the end of the body.
click('#daily-note');
await wait(() => $('#note-title')?.textContent && $('#note-title').textContent !== 'Daily standup', 'the daily note');
await typeKeys('today I');
await pressKey('ctrl+s');
await wait(() => $('#dirty').textContent === '', 'saved');
out.daily = await stored(ctx_noteId());

// Link completion: "[[Pro", Enter on "Project Alpha".
await openByClick('Meeting');
await typeKeys('\nsee [[Pro');
await wait(() => $$('.cm-tooltip-autocomplete li').some((li) => li.textContent.includes('Project Alpha')), 'the completion list');
// The list takes keys once it has settled.
await sleep(500);
await pressKey('Return');
await frames();
out.linked = editorText();
await shot('linked');
// A pause in typing saves by itself.
out.afterPause = await settled(() => stored(NOTE), (t) => t.includes('see [[Project Alpha]]') && $('#dirty').textContent === '');
out.dirtyAfterPause = $('#dirty').textContent;

// Links to a note that is there and to one that is not look apart.
// The editor closes the brackets itself; Escape closes the completion list.
await typeKeys('\n[[Nowhere yet');
await pressKey('Escape');
await pressKey('ctrl+s');
out.withUnresolved = editorText();
await wait(() => $$('#preview a.wikilink').length >= 2, 'both links rendered');
out.linkClasses = $$('#preview a.wikilink').map((a) => [a.dataset.target, a.classList.contains('unresolved')]);

// A note's own window opens its note.
click('#detach-note');
await sleep(4000);
out.status = status();
return out;

// The open note: the selected entry of the note list.
function ctx_noteId() {
  return $('#note-list li.selected')?.dataset.id ?? null;
}
