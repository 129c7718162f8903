// The settings pages read as a person expects: no raw value under the
// ribbon, one sync server field, the daily template chosen among the notes
// by title, and no id used twice in the page.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list li'), 'the notes listed');
click('#open-settings');
const page = async (group) => { click(await wait(() => $(`#tab-group-${group}`), group)); await frames(); };
await page('appearance');
out.ribbon = await wait(() => $('#ribbon-settings')?.textContent, 'the ribbon settings');
await shotThemes('appearance');
await page('sync');
// The vault's own sync server is set in one place.
out.serverSaves = $$('dialog button').filter((b) => b.getClientRects().length && b.textContent === 'Save server').length;
await shotThemes('sync');
await page('notes');
const pick = await wait(() => $('[data-pref=daily_template] select'), 'the template picker');
out.templateChoices = [...pick.options].map((o) => o.textContent);
pick.value = [...pick.options].find((o) => o.textContent === 'Daily template').value;
pick.dispatchEvent(new Event('change', { bubbles: true }));
out.templateStored = await wait(async () => (await ipc('plugin:prefs|prefs_read', {}))?.daily_template, 'the template stored');
await shotThemes('notes');
const ids = $$('[id]').map((n) => n.id);
out.doubleIds = [...new Set(ids.filter((id, i) => ids.indexOf(id) !== i))];
return out;
