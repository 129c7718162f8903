// Note display, folder-note, archive and attachment-folder settings as a
// person sets them on the settings pages, each checked in the note list,
// the note's bar, the folder tree and the attachments. RUN 2 is the start
// after, where each holds; there the archive is turned on again and a
// folder taken out of it from the tree.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => noteItem('Harbour') && noteItem('Gulls'), 'the notes listed');
const folders = () => $$('#folder-tree li[data-folder]').map((li) => li.dataset.folder);
const pseudo = (li, which) => (li ? getComputedStyle(li, which).content : 'no row');
const look = async () => {
  click('#folder-tree li[data-folder=""]');
  await wait(() => noteItem('Harbour'), 'all notes listed');
  await frames();
  return {
    dated: $$('#note-list li').filter((li) => li.dataset.time && pseudo(li, '::after') !== 'none').length,
    rows: $$('#note-list li').length,
    harbourDate: pseudo(noteItem('Harbour'), '::after'),
    marked: $$('#note-list li[data-open-tasks]').map((li) => li.textContent).sort(),
    harbourMark: pseudo(noteItem('Harbour'), '::before'),
    folders: folders(),
    archive: $('#archive-folder')?.textContent ?? null,
    archivedFolders: $$('#folder-tree li[data-archived-folder]').map((li) => li.dataset.archivedFolder),
    archiveButton: $('#archive-folder-toggle').hidden ? null : $('#archive-folder-toggle').textContent,
    folderNotes: $$('#folder-tree li.has-folder-note').map((li) => li.dataset.folder),
  };
};
const openNote = async (title) => {
  click('#folder-tree li[data-folder=""]');
  click(await wait(() => noteItem(title), `${title} listed`));
  await wait(() => $('#note-title').textContent === title, `${title} open`);
};
const times = () => ($('#note-times').hidden ? null : $('#note-times').textContent);
const settings = async (group) => {
  click('#open-settings');
  click(await wait(() => $(`#tab-group-${group}`), `the ${group} page`));
};
const control = (key) => $(`[data-prefs] [data-key="${key}"]`);
const saved = (key) => wait(() => control(key)?.closest('.pref').querySelector('.pref-note').textContent === 'Saved', `${key} saved`);
// A switch turned to `on` once the page shows it the other way (as stored).
const flip = async (key, on) => {
  const box = await wait(() => control(key)?.checked === !on && control(key), `${key} shown as stored`);
  click(box);
  await saved(key);
};
const addToSet = async (key, value) => {
  type(await wait(() => $(`[data-set-add=${key}]`), `the ${key} field`), value);
  click(`[data-apply=${key}]`);
  await wait(() => $(`[data-set=${key}]`).textContent.includes(value), `${value} in ${key}`);
};
const closeSettings = () => click('#close-settings');
const clickFolder = async (path) => click(await wait(() => $(`#folder-tree li[data-folder="${path}"]`), `the folder ${path}`));

if (RUN === 1) {
  // Nothing stored: times and task marks shown, no folder notes, the archive on and empty.
  await wait(() => noteItem('Harbour')?.dataset.openTasks, 'the task mark');
  out.before = await look();
  await openNote('Harbour');
  out.beforeTimes = times();
  await clickFolder('Bay/Birds');
  await frames();
  out.beforeFolderClick = $('#note-title').textContent;
  await shot('tree-before');

  await settings('appearance');
  await flip('show_note_timestamps', false);
  await flip('show_task_marker', false);
  await addToSet('archived_folders', 'Old');
  await addToSet('deliberate_attachment_folders', 'Scans');
  click('#tab-group-notes');
  await flip('folder_notes_enabled', true);
  closeSettings();
  await wait(() => !noteItem('Harbour')?.dataset.openTasks && !$('#folder-tree li[data-folder="Old"]'), 'the list and tree changed');
  out.after = await look();
  out.afterTimes = times();
  await openNote('Harbour');
  await clickFolder('Bay/Birds');
  out.folderClick = await settled(() => $('#note-title').textContent, (t) => t === 'Birds');
  await shot('tree-after');
  click('#tab-attachments');
  out.attachmentFolders = await settled(() => $$('#attachment-list li[data-attachment-folder]').map((li) => li.dataset.attachmentFolder), (l) => l.length > 0);
  click('#tab-files');

  // The archive turned off: the archived folder is an ordinary folder again.
  await settings('notes');
  await flip('archive_disabled', true);
  closeSettings();
  await wait(() => $('#folder-tree li[data-folder="Old"]'), 'Old back in the tree');
  out.archiveOff = await look();
  await shot('archive-off');
  return out;
}

await wait(() => $('#folder-tree li[data-folder="Old"]'), 'Old in the tree');
await frames();
out.restart = await look();
await openNote('Harbour');
out.restartTimes = times();
await clickFolder('Bay/Birds');
out.folderClick = await settled(() => $('#note-title').textContent, (t) => t === 'Birds');
click('#tab-attachments');
out.attachmentFolders = await settled(() => $$('#attachment-list li[data-attachment-folder]').map((li) => li.dataset.attachmentFolder), (l) => l.length > 0);
click('#tab-files');
// The archive on again: Old goes into it; from there the tree takes it out.
await settings('notes');
await flip('archive_disabled', false);
closeSettings();
await wait(() => !$('#folder-tree li[data-folder="Old"]') && $('#archive-folder'), 'Old in the archive');
out.archiveOn = await look();
click('#archive-folder');
out.archiveList = await settled(() => $$('#note-list li').map((li) => li.textContent), (l) => l.length > 0);
click(await wait(() => $('#folder-tree li[data-archived-folder="Old"]'), 'Old under the archive'));
await wait(() => $('#archive-folder-toggle').textContent === 'Unarchive folder', 'the unarchive button');
click('#archive-folder-toggle');
await wait(() => $('#folder-tree li[data-folder="Old"]'), 'Old out of the archive');
out.unarchived = await look();
out.stored = (await ipc('plugin:prefs|prefs_read', {})).archived_folders;
await shot('unarchived');
return out;
