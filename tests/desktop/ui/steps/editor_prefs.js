// Editor preferences as a person sets them on the settings' Preferences
// page, each checked on the page by its computed style or layout; RUN 2
// is the start after, where every one is still in effect.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'unlocked');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => editorText().startsWith('---'), 'the note opened');
await wait(() => $('#preview p'), 'the note rendered');
const content = () => $('#editor .cm-content');
const measure = () => ({
  numbers: $$('#editor .cm-lineNumbers .cm-gutterElement').filter((g) => g.textContent.trim()).length,
  size: getComputedStyle(content()).fontSize,
  leading: getComputedStyle($('#editor .cm-line')).lineHeight,
  font: getComputedStyle($('#editor .cm-scroller')).fontFamily,
  mode: $('#panes').className,
  // The widest block of the rendered note: the text column.
  column: Math.round(Math.max(...$$('#preview > p').map((p) => p.getBoundingClientRect().width))),
  dimmed: getComputedStyle($$('#editor .cm-line').find((l) => !l.classList.contains('cm-activeLine'))).opacity,
});
// Front matter is shown as front matter: nothing of it is bold like a heading.
// The editor styles the text once its parse reaches it, which a loaded
// machine can delay: the heading is measured when it has its styles.
const bold = (n) => Number(getComputedStyle(n).fontWeight) >= 600;
const headingStyled = () => $$('#editor .cm-line').filter((l) => l.textContent.startsWith('# Harbour'))
  .some((l) => [...l.querySelectorAll('*')].some(bold));
out.headingBold = await settled(headingStyled, (styled) => styled);
const frontLines = $$('#editor .cm-line').slice(0, 3);
out.frontmatterBold = frontLines.flatMap((l) => [l, ...l.querySelectorAll('*')]).some(bold);
out.before = measure();
await shot(`editor-run${RUN}-before`);
if (RUN === 1) {
  click('#open-settings');
  click(await wait(() => $('#tab-group-editor'), 'the editor page'));
  const control = (key) => $(`[data-prefs] [data-key="${key}"]`);
  const saved = async (key) => wait(() => control(key).closest('.pref').querySelector('.pref-note').textContent === 'Saved', `${key} saved`);
  const setText = async (key, value) => {
    const input = await wait(() => control(key), key);
    type(input, value);
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await saved(key);
  };
  click(await wait(() => control('editor_line_numbers'), 'the line numbers switch'));
  await saved('editor_line_numbers');
  click(control('editor_focus_dim_inactive'));
  await saved('editor_focus_dim_inactive');
  await setText('editor_text_size', '18');
  await setText('editor_line_spacing', '1.5');
  await setText('editor_font_family', 'serif');
  await setText('editor_content_width', '500');
  const mode = control('editor_default_view_mode');
  mode.value = 'reading';
  mode.dispatchEvent(new Event('change', { bubbles: true }));
  await saved('editor_default_view_mode');
  click('#close-settings');
  await wait(() => $('#panes').classList.contains('read'), 'the reading view');
  out.readingColumn = measure().column;
  click('#view-mode');
  await wait(() => $('#panes').classList.contains('split'), 'side by side');
  await frames();
  out.after = measure();
  await shot('editor-after');
  // Side by side the rendered view follows the editor's scroll.
  const scroller = $('#editor .cm-scroller');
  scroller.scrollTop = scroller.scrollHeight;
  const preview = $('#preview');
  out.followed = await wait(() => preview.scrollTop > 0 && Math.round(100 * preview.scrollTop / (preview.scrollHeight - preview.clientHeight)), 'the rendered view followed');
} else {
  // The window starts in the stored view mode; side by side again for the
  // editor's own measures.
  out.readingColumn = out.before.column;
  click('#view-mode');
  await wait(() => $('#panes').classList.contains('split'), 'side by side');
  await frames();
  out.after = measure();
}
return out;
