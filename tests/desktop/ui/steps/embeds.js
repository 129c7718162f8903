// A note that embeds others, in the real window: a section, a whole note,
// an image by its file name, a note that embeds itself and a target that
// does not exist. Embedded notes are sanitised like the open one, their
// task boxes do not touch the open note, and an edit of an embedded note
// shows where it is embedded.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
const open = async (id, title) => {
  click(await wait(() => $(`#note-list li[data-id="${id}"]`), `${title} listed`));
  await wait(() => $('#note-title').textContent === title, `${title} opened`);
};
const embedsShown = () => $$('#preview .note-embed').length && !$('#preview [aria-busy]') && $$('#preview .note-embed-body');
await open(LOG, 'Harbour log');
await wait(() => $('#preview img')?.complete, 'the image loaded');
const bodies = await wait(embedsShown, 'the embeds rendered');
await sleep(500);
await shot('embeds');
out.titles = $$('#preview .note-embed-title').map((t) => t.textContent);
out.bodies = bodies.map((b) => b.textContent.replace(/\s+/g, ' ').trim());
const img = $('#preview img');
out.image = { src: img?.getAttribute('src'), width: img?.naturalWidth ?? 0 };
out.links = $$('#preview a.embed-link').map((a) => a.dataset.target);
const boxes = $$('#preview .note-embed input.task-box');
out.boxes = boxes.map((b) => ({ disabled: b.disabled, line: b.dataset.line ?? null }));
for (const b of boxes) b.click();
await sleep(300);
out.logAfterClicks = await ipc('plugin:notes|note_read', { noteId: LOG });
out.pwned = window.__pwned ?? null;
out.dangerous = $$('#preview script, #preview iframe, #preview object, #preview form').length;
out.handlers = $$('#preview *').flatMap((n) => [...n.attributes].map((a) => a.name)).filter((n) => n.startsWith('on'));
// The embed's title opens the embedded note; an edit there shows in the log.
click($$('#preview .note-embed-title a.wikilink').find((a) => !a.dataset.heading));
await wait(() => $('#note-title').textContent === 'Mooring plan', 'the embedded note opened');
await typeInEditor('\nadded on the page');
click('#save');
await wait(() => status() === 'Saved', 'the save');
await open(LOG, 'Harbour log');
await wait(() => embedsShown() && $('#preview').textContent.includes('added on the page'), 'the edit shown embedded');
await shot('edit-shown');
return out;
