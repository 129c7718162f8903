// A person's first session: a vault made with its phrase confirmed, three
// notes with a link and a tag, the link followed in the rendered view, the
// tags pane, a search hit opened, an image attached by dropping it and seen
// rendered, an edit saved, the vault locked with the button and unlocked
// again with everything where it was.
const out = {};
const PASSWORD = 'harbour lights at dusk';
await wait(() => $('#vault-list'), 'the picker');
await shot('empty-picker');

// Creation: password twice, the phrase shown once, three of its words typed back.
// No vault yet: the creation form is open from the start.
await wait(() => $('#new-vault').open, 'the creation form open');
type('#new-password', PASSWORD);
type('#new-password-again', PASSWORD);
out.strength = $('#strength').textContent;
click('#begin-vault');
const words = (await wait(() => $$('#phrase li').length === 24 && $$('#phrase li'), 'the phrase')).map((li) => li.textContent);
out.phraseWords = words.length;
out.passwordCleared = $('#new-password').value === '' && $('#new-password-again').value === '';
await shot('phrase-shown');
click('#phrase-written');
out.phraseHidden = !$('#phrase');
const asked = await wait(() => $$('.confirm-word').length === 3 && $$('.confirm-word'), 'the words asked');
for (const input of asked) type(input, words[Number(input.dataset.word) - 1]);
await shot('phrase-confirmed');
click('#commit-vault');
await wait(() => $$('#vault-list li').length === 1, 'the vault listed');
out.phraseGone = !document.body.textContent.includes(words.slice(0, 6).join(''));

// Unlock.
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'the workspace');
await shot('unlocked');

// Three notes; the first links to the second and carries a tag.
const newNote = async (title, body) => {
  click('#new-note');
  await answerPrompt(title);
  await wait(() => $('#note-title').textContent === title, `note ${title} open`);
  await typeInEditor(body);
  click('#save');
  await wait(() => status() === 'Saved', `note ${title} saved`);
};
await newNote('Mooring plan', '# Berths\nBerth seven, see [[Harbour log]]. #harbour\n- [ ] call the pilot\n');
await newNote('Harbour log', 'The anchorage was calm at dawn.\n');
await newNote('Crew list', 'Anna, Bo, Chen\n');
out.titles = $$('#note-list li').map((li) => li.textContent).sort();
click(noteItem('Mooring plan'));
await wait(() => $('#note-title').textContent === 'Mooring plan' && $('#preview a.wikilink'), 'the link rendered');
await shot('three-notes');

// Follow the link from the rendered view.
click('#preview a.wikilink');
await wait(() => $('#note-title').textContent === 'Harbour log', 'the link followed');
out.followed = $('#note-title').textContent;
click('#tab-links');
out.backlinks = await wait(() => { const t = $$('#backlinks li').map((li) => li.textContent); return t.includes('Mooring plan') && t; }, 'the backlink');
await shot('link-followed');

// The tag in the tags pane, and its notes.
click('#tab-tags');
const tag = await wait(() => $('#tag-tree li[data-tag="harbour"]'), 'the tag listed');
out.tag = tag.textContent;
click(tag);
out.tagNotes = await wait(() => { const t = $$('#tag-notes li').map((li) => li.textContent); return t.length && t; }, 'the tag notes');
await shot('tags-pane');

// Search as one types; the hit opens its note.
click('#tab-search');
type('#search-input', 'anchorage');
const hit = await wait(() => $('#search-results li.search-hit mark') && $('#search-results li.search-hit'), 'the search hit');
out.hitMarked = $$('#search-results mark').map((m) => m.textContent);
await shot('search-hit');
click(noteItem('Crew list'));
await wait(() => $('#note-title').textContent === 'Crew list', 'another note');
click(hit);
await wait(() => $('#note-title').textContent === 'Harbour log', 'the hit opened');
out.hitOpened = $('#note-title').textContent;

// An image dropped on the editor, below the text: imported, embedded where
// it fell, listed among the attachments and rendered.
const canvas = document.createElement('canvas');
canvas.width = 40; canvas.height = 24;
const g = canvas.getContext('2d');
g.fillStyle = '#d0342c'; g.fillRect(0, 0, 40, 24); g.fillStyle = '#fff'; g.fillRect(8, 8, 24, 8);
const png = await new Promise((ok) => canvas.toBlob(ok, 'image/png'));
const dropped = new DataTransfer();
dropped.items.add(new File([png], 'flag.png', { type: 'image/png' }));
const lastLine = $$('#editor .cm-line').at(-1).getBoundingClientRect();
$('#editor .cm-content').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dropped,
  clientX: lastLine.left + 5, clientY: lastLine.top + lastLine.height / 2 }));
await wait(() => editorText().includes('![[att:'), 'the embed inserted');
click('#tab-attachments');
await wait(() => $$('#attachment-list li.attachment').find((li) => li.textContent.includes('flag.')), 'the attachment listed');
click('#save');
await wait(() => status() === 'Saved', 'the embed saved');
const img = await wait(() => { const i = $('#preview img[data-attachment]'); return i && i.complete && i.naturalWidth > 0 && i; }, 'the image rendered');
out.image = [img.naturalWidth, img.naturalHeight];
await shot('image-rendered');

// Edit and save (the keyboard shortcut).
await typeInEditor('\nSecond watch: all quiet.');
$('#editor .cm-content').dispatchEvent(new KeyboardEvent('keydown', { key: 's', code: 'KeyS', ctrlKey: true, bubbles: true, cancelable: true }));
await wait(() => status() === 'Saved', 'the edit saved');
await shot('edited');

// Lock with the button; unlock again; everything is where it was.
click('#lock');
await wait(() => $('#vaults-screen') && !$('#workspace'), 'locked');
out.lockedNotesGone = !$('#note-list');
await shot('locked');
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace') && $$('#note-list li').length === 3, 'unlocked again');
out.titlesAgain = $$('#note-list li').map((li) => li.textContent).sort();
click(noteItem('Harbour log'));
await wait(() => $('#note-title').textContent === 'Harbour log' && editorText().includes('all quiet'), 'the edited note');
out.harbourText = editorText();
out.imageAgain = await wait(() => { const i = $('#preview img[data-attachment]'); return i && i.complete && i.naturalWidth > 0 && i.naturalWidth; }, 'the image again');
click('#tab-tags');
out.tagAgain = (await wait(() => $('#tag-tree li[data-tag="harbour"]'), 'the tag again')).textContent;
await shot('unlocked-again');
return out;
