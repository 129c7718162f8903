// The settings as a person meets them: a few pages by subject in a dialog
// that keeps its size, built-in defaults shown as values, settings this
// system cannot honour said in a sentence, and the plumbing (counters,
// record generations, raw records) only once developer mode is on.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'unlocked');
click('#open-settings');
const dialog = await wait(() => $('dialog.settings-modal'), 'the settings');
await wait(() => $('[data-key=auto_lock_seconds]')?.value, 'the idle lock shown');
out.pages = $$('dialog [role=tab][id^=tab-group-]').map((t) => t.textContent);
const shown = (n) => !!n && n.getClientRects().length > 0;
const plumbing = () => ({
  records: $$('dialog textarea[data-record]').filter(shown).length,
  counters: shown($('#sync-presence-counters')),
  generations: $$('dialog *').filter((n) => shown(n) && [...n.childNodes].some((c) => c.nodeType === 3 && /\bZUV\d\b/.test(c.textContent))).length,
});
out.sizes = [];
out.before = { records: 0, counters: false, generations: 0 };
for (const tab of $$('dialog [role=tab][id^=tab-group-]')) {
  click(tab);
  await frames();
  const r = dialog.getBoundingClientRect();
  out.sizes.push([Math.round(r.width), Math.round(r.height)]);
  const p = plumbing();
  out.where = [...(out.where ?? []), ...$$('dialog *').filter((n) => shown(n) && [...n.childNodes].some((c) => c.nodeType === 3 && /\bZUV\d\b/.test(c.textContent))).map((n) => `${tab.id}: ${n.closest('section')?.id}: ${n.textContent.slice(0, 80)}`)];
  out.before.records += p.records;
  out.before.counters ||= p.counters;
  out.before.generations += p.generations;
  await shot(`page-${tab.id.slice('tab-group-'.length)}`);
}
out.idleLock = $('[data-key=auto_lock_seconds]').value;
out.captureSwitch = !!$('[data-key=screen_capture_protection]');
out.captureSentence = $('[data-pref=screen_capture_protection] [data-unsupported]')?.textContent ?? null;
out.reminderSwitch = !!$('[data-key=reminders_enabled]');
// Developer mode on, from the General page.
click('#tab-group-general');
click($('[data-key=developer_mode]'));
await wait(() => document.documentElement.classList.contains('developer-mode'), 'developer mode');
click('#tab-group-sync');
await frames();
out.developerCounters = shown($('#view-sync-details'));
click('#tab-group-appearance');
await frames();
out.developerRecords = $$('dialog textarea[data-record]').filter(shown).length;
await shot('developer-mode');
return out;
