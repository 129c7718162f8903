// The main window (and the detached note windows, which load the same page):
// the locked screen with the vault views, or the workspace of sidebar tabs,
// editor and inspector tabs once a vault is unlocked.
import './views/index.js';
import { createContext } from './core/context.js';
import { button, el, modal } from './core/dom.js';
import { viewsIn } from './core/registry.js';
import { tabs } from './core/tabs.js';
import { installShortcuts } from './core/shortcuts.js';
import { installNotes } from './core/notes.js';
import { installActivity } from './core/activity.js';
import { loadWorkspaceLibs } from './core/workspace-libs.js';
import { ribbon } from './core/ribbon.js';
import { installPrefs } from './core/prefs.js';
import { installTheme } from './core/theme.js';
import { installDates } from './core/dates.js';
import { settingsBody } from './core/settings.js';
import { installLayout } from './core/layout-prefs.js';
import { installWorkspaces } from './core/workspaces.js';

const root = document.getElementById('root');
const status = el('p', { id: 'status', role: 'status', 'aria-live': 'polite' });
const ctx = createContext(status);
const detachedId = window.__ZUVO_DETACHED__ ? window.__ZUVO_DETACHED_NOTE_ID__ : null;
ctx.state.set('detached', detachedId);
installNotes(ctx);
installPrefs(ctx);
installDates(ctx);
installTheme(ctx);
// A note's own window may call only its window group's commands (notes,
// the index, reading attachments): it has no locked screen, no vault
// picker and no side panels. The host opens one only while the vault is
// unlocked.
if (!detachedId) installActivity(ctx);

const vaultsScreen = detachedId ? null : el('main', { id: 'vaults-screen', class: 'vaults-screen', 'aria-label': 'Vaults' },
  el('header', { class: 'brand' }, el('img', { src: '/zuvo-mark.svg', alt: '', width: 32, height: 32 }), el('h1', {}, 'Zuvo')),
  ...viewsIn('vaults').map((v) => el('section', { id: `view-${v.id}`, class: 'card', 'aria-label': v.label }, v.mount(ctx))));

// No vault yet: the screen offers making or restoring one, not the unlock
// fields of every kind.
if (vaultsScreen) ctx.state.watch('vaultCount', (n) => vaultsScreen.classList.toggle('no-vault', n === 0));
let workspace = null;
const buildDetached = () => {
  const editors = el('section', { class: 'editor-area', 'aria-label': 'Editor' }, ...viewsIn('editor').map((v) => v.mount(ctx)));
  const top = el('header', { class: 'topbar' },
    el('img', { src: '/zuvo-mark.svg', alt: '', width: 20, height: 20 }), el('strong', {}, 'Zuvo'));
  return el('div', { id: 'workspace', class: 'workspace detached' }, top, el('nav', { class: 'sidebar' }), editors, el('aside', { class: 'inspector' }));
};
const buildWorkspace = () => {
  if (detachedId) return buildDetached();
  const openSettings = () => ctx.state.get('openSettings')?.();
  // The editor first: the tabs' views use it.
  const editors = el('section', { class: 'editor-area', 'aria-label': 'Editor' }, ...viewsIn('editor').map((v) => v.mount(ctx)));
  const sidebar = tabs('Navigation', viewsIn('sidebar'), ctx);
  const inspector = tabs('Note details', viewsIn('inspector'), ctx);
  ctx.showSidebar = sidebar.show;
  ctx.showInspector = inspector.show;
  const vaultName = el('span', { id: 'vault-name', class: 'vault-name' });
  ctx.state.watch('vaultLabel', (label) => { vaultName.textContent = label ?? ''; });
  vaultName.textContent = ctx.state.get('vaultLabel') ?? '';
  const top = el('header', { class: 'topbar' },
    el('img', { src: '/zuvo-mark.svg', alt: '', width: 20, height: 20 }), el('strong', {}, 'Zuvo'), vaultName,
    el('span', { class: 'spacer' }),
    ...viewsIn('toolbar').map((v) => v.mount(ctx)),
    button('Side panel', () => ctx.togglePanel('left'), { id: 'toggle-left', title: 'Show or hide the navigation panel' }),
    button('Details', () => ctx.togglePanel('right'), { id: 'toggle-right', title: 'Show or hide the note details panel' }),
    button('Settings', openSettings, { id: 'open-settings', title: 'Settings (Ctrl+,)' }),
    button('Lock', () => ctx.lock(), { id: 'lock', title: 'Lock the vault (Ctrl+L)' }));
  const workspaceNode = el('div', { id: 'workspace', class: detachedId ? 'workspace detached' : 'workspace' }, top);
  // The ribbon runs down the navigation panel's left edge.
  workspaceNode.append(el('nav', { class: 'sidebar', 'aria-label': 'Navigation' }, ribbon(ctx, workspaceNode), sidebar.element), editors,
    el('aside', { class: 'inspector', 'aria-label': 'Note details' }, inspector.element));
  installLayout(ctx, { workspace: workspaceNode, sidebar, inspector });
  // The stored workspace, once this one is on the page.
  setTimeout(() => installWorkspaces(ctx), 0);
  return workspaceNode;
};

ctx.state.set('openSettings', () => modal('Settings', (close) => el('div', { class: 'settings-dialog' },
  settingsBody(ctx, viewsIn('settings')), el('div', { class: 'row' }, button('Close', () => close(), { id: 'close-settings' }))),
{ class: 'modal settings-modal' }));

// The workspace's libraries load as their own chunk the first time a vault
// unlocks; until they are in, the page keeps what it shows.
let libsReady = false;
const render = () => {
  const unlocked = ctx.state.get('unlocked');
  if (unlocked && !libsReady) {
    loadWorkspaceLibs().then(() => { libsReady = true; render(); },
      (e) => { status.textContent = `The workspace could not be loaded: ${e?.message ?? e}`; });
    return;
  }
  if (unlocked && !workspace) workspace = buildWorkspace();
  if (!unlocked && detachedId) {
    root.replaceChildren(el('p', { id: 'detached-locked', class: 'no-note' }, 'The vault is locked. Unlock it in the main window, then open the note again.'), status);
    return;
  }
  // Put back only when it changes: moving the screen would take the focus
  // from the field a person is typing in (a late call here, once the
  // libraries are in, finds the vault locked again).
  const screen = unlocked ? workspace : vaultsScreen;
  if (root.childNodes.length === 2 && root.firstChild === screen && root.lastChild === status) return;
  root.replaceChildren(screen, status);
};
ctx.state.watch('unlocked', (on) => {
  if (!on && workspace) workspace = null;  // a fresh workspace for the next vault: nothing of this one stays
  render();
});
if (detachedId) ctx.state.set('unlocked', true);
render();
installShortcuts(ctx);
// The host loaded this page again after its process ended: the vault's
// session lives on in the host, so only text not yet saved is gone. The
// mark holds for the start alone (see installNotes).
if (window.__ZUVO_PAGE_RESTARTED__) {
  ctx.state.set('pageRestarted', true);
  ctx.say('The page stopped and was restarted.');
}
if (!detachedId) Promise.resolve(ctx.refreshUnlocked?.()).then(() => ctx.state.set('pageRestarted', false));
