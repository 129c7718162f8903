// The editor's toolbar, slash menu and keys as a person arranges them on
// the settings' Editor page, then used with real keys (xdotool). RUN 1
// hides and moves items, rebinds Bold and turns on vim's keys; RUN 2 finds
// all of it in effect after the restart.
const out = {};
const typeKeys = (text) => keys('type', '--delay', '30', text);
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'unlocked');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().startsWith('# Harbour'), 'the note opened');
const toolbar = () => $$('#editor-toolbar [data-action]').map((b) => b.dataset.action);
const slashMenu = () => $$('.cm-tooltip-autocomplete li').map((li) => li.textContent);
// The cursor at the end of the note, on a line of its own.
const freshLine = async () => {
  $('#editor .cm-content').focus();
  await pressKey('ctrl+End');
  await pressKey('Return');
};
out.before = toolbar();
if (RUN === 1) {
  click('#open-settings');
  click(await wait(() => $('#tab-group-editor'), 'the editor page'));
  const menu = (id) => $(`#editor-menus [data-menu=${id}]`);
  const saved = () => wait(() => $('#editor-menus .pref-note')?.textContent === 'Saved', 'saved');
  const step = async (q) => { click(await wait(() => $(q), q)); await saved(); $('#editor-menus .pref-note').textContent = ''; };
  await step('#editor-menus [data-menu=toolbar] [data-shown=italic]');
  await step('#editor-menus [data-menu=toolbar] [data-up=task]');
  await step('#editor-menus [data-menu=slash] [data-shown=quote]');
  await step('#editor-menus [data-menu=slash] [data-up=heading-2]');
  const bold = menu('toolbar') && $('#editor-menus [data-keys=bold]');
  type(bold, 'Ctrl+Shift+B');
  bold.dispatchEvent(new Event('change', { bubbles: true }));
  await saved();
  click('#close-settings');
  out.after = await wait(() => !toolbar().includes('italic') && toolbar(), 'the toolbar arranged');
  // The toolbar's button and the new key both make bold; the old key no longer does.
  await freshLine();
  await typeKeys('mast');
  await pressKey('shift+Home');
  await pressKey('ctrl+shift+b');
  out.byKey = await wait(() => editorText().split('\n').at(-1) === '**mast**' && '**mast**', 'bold by its new key');
  await freshLine();
  await typeKeys('keel');
  await pressKey('shift+Home');
  await pressKey('ctrl+b');
  await sleep(200);
  out.oldKey = editorText().split('\n').at(-1);
  click('#editor-toolbar [data-action=bold]');
  out.byButton = await wait(() => editorText().split('\n').at(-1) === '**keel**' && '**keel**', 'bold by the toolbar');
  // The slash menu without its hidden item, Heading 2 before Heading 1;
  // narrowed by typing and chosen with Enter.
  await freshLine();
  await typeKeys('/');
  out.slash = await wait(() => slashMenu().length && slashMenu(), 'the slash menu');
  await typeKeys('head');
  await wait(() => slashMenu()[0] === 'Heading 2', 'the menu narrowed');
  await pressKey('Return');
  await typeKeys('Deck');
  out.bySlash = await wait(() => editorText().split('\n').at(-1) === '## Deck' && '## Deck', 'a heading from the menu', 5000).catch(() => editorText().split('\n').slice(-2).join('|'));
  await shot('menus');
  // Vim's keys, from the Writing preferences.
  click('#open-settings');
  click(await wait(() => $('#tab-group-editor'), 'the editor page'));
  const vim = await wait(() => $('[data-prefs] [data-key="editor_vim_mode"]'), 'the vim switch');
  click(vim);
  await wait(() => vim.closest('.pref').querySelector('.pref-note').textContent === 'Saved', 'vim saved');
  click('#close-settings');
  out.vim = await wait(() => !!$('#editor .cm-vimMode'), 'vim on');
  click('#save');
  await sleep(300);
} else {
  out.titleOfBold = $('#editor-toolbar [data-action=bold]').title;
  out.vim = await wait(() => !!$('#editor .cm-vimMode'), 'vim kept');
  // In vim's normal mode "dd" takes the line away.
  $('#editor .cm-content').focus();
  const lines = editorText().split('\n').length;
  await pressKey('Escape');
  await pressKey('g');
  await pressKey('g');
  await pressKey('d');
  await pressKey('d');
  out.vimDeleted = await wait(() => editorText().split('\n').length === lines - 1, 'a line deleted by vim');
}
return out;
