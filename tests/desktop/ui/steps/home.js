// The home page as a person makes it, and what opens at start. RUN 1 adds
// and orders cards and turns on the home view at start; RUN 2 finds it
// open with its cards and picks a note to open at start instead; RUN 3
// starts on that note.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => noteItem('Tides') && noteItem('Berths'), 'the notes listed');
await wait(() => document.documentElement.dataset.theme, 'the preferences read');
await sleep(300);
const homeShown = () => !!$('#home') && !$('#home').hidden;
const kinds = () => $$('#home-cards .home-card').map((c) => c.dataset.kind);
const setPref = async (key, value) => {
  // The page shows the stored values first (the idle lock has one).
  await wait(() => $('[data-key=auto_lock_seconds]')?.value, 'the preferences shown');
  await sleep(200);
  const input = await wait(() => $(`[data-key=${key}]`), key);
  if (input.type === 'checkbox') { if (input.checked !== value) click(input); } else { input.value = value; input.dispatchEvent(new Event('change', { bubbles: true })); }
  await wait(() => input.closest('.pref').querySelector('.pref-note').textContent === 'Saved', `${key} saved`);
};
if (RUN === 1) {
  out.shownAtStart = homeShown();
  click('#open-home');
  await wait(homeShown, 'the home page');
  $('#home-card-kind').value = 'recent';
  click('#home-card-add');
  await wait(() => kinds().length === 1, 'the first card');
  $('#home-card-kind').value = 'note';
  type('#home-card-title', 'Tides');
  click('#home-card-add');
  await wait(() => kinds().length === 2, 'the second card');
  click($$('#home-cards [data-card-up]')[1]);
  await wait(() => kinds()[0] === 'note', 'the note card first');
  out.kinds = kinds();
  await shot('home');
  click($('#home-cards .home-card[data-kind=note] a[data-note]'));
  out.opened = await wait(() => !homeShown() && $('#note-title').textContent === 'Tides' && 'Tides', 'the note opened from its card');
  click('#open-settings');
  await setPref('home_open_on_start', true);
  click('#close-settings');
} else if (RUN === 2) {
  out.shownAtStart = await wait(homeShown, 'the home page at start');
  out.kinds = await wait(() => kinds().length === 2 && kinds(), 'the cards kept');
  click('#home-close');
  click('#open-settings');
  await setPref('home_open_on_start', false);
  await setPref('startup_open', 'note');
  await setPref('startup_open_note', 'Berths');
  click('#close-settings');
} else {
  out.openedAtStart = await wait(() => $('#note-title').textContent === 'Berths' && 'Berths', 'the chosen note at start');
  out.shownAtStart = homeShown();
}
return out;
