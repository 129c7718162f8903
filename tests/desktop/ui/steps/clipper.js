// The web clipper on the page: a browser extension's pairing request shows
// its challenge and is accepted, its clip is saved as a note, and the
// settings page lists the pairing and revokes it.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#workspace'), 'the workspace');
out.challenge = (await wait(() => $('#clipper-challenge'), 'the pairing dialog', 90000)).textContent;
out.extension = $('#clipper-extension').textContent;
await shot('pairing');
click('#clipper-pair-accept');
out.clipTitle = (await wait(() => $('#clipper-clip-title'), 'the clip dialog', 60000)).textContent;
await shot('clip');
click('#clipper-clip-accept');
const ids = await wait(async () => { const l = await ipc('plugin:notes|note_list', {}); return l.length === 1 && l; }, 'the clipped note');
out.note = await ipc('plugin:notes|note_read', { noteId: ids[0] });
click('#open-settings');
click(await wait(() => $('#tab-clipper'), 'the clipper settings tab'));
out.enabled = await wait(() => $('#clipper-browsers')?.textContent && $('#clipper-enabled').checked, 'the switch shown on', 5000).catch(() => false);
out.paired = (await wait(() => $('#clipper-paired li code'), 'the paired extension')).textContent;
await shot('settings');
click(`#clipper-paired button[data-extension="${out.paired}"]`);
out.afterRevoke = (await wait(() => !$('#clipper-paired li code') && $('#clipper-paired li'), 'the revocation')).textContent;
await shot('revoked');
click('#close-settings');
return out;
