// The settings dialog: a few pages grouped as a person thinks of them,
// each page the settings views of its group one after another, with a
// jump list to each. Views that show the plumbing (counters, record
// generations, raw records) are marked for developer mode and hidden
// until it is on.
import { button, el } from './dom.js';

export const SETTINGS_GROUPS = [
  ['general', 'General'], ['editor', 'Editor'], ['appearance', 'Appearance'], ['notes', 'Notes and folders'],
  ['sync', 'Sync and sharing'], ['ai', 'AI and external access'], ['about', 'About and diagnostics'],
];

// Where each settings view goes; a view not named here by its group field
// or this table goes by the words of its id.
const GROUP_OF = {
  'vault-settings': 'general', preferences: 'general', import: 'general', 'backup-schedule': 'general', 'backup-export': 'general',
  'prefs-editor': 'editor', keyboard: 'editor',
  themes: 'appearance', 'prefs-appearance': 'appearance', 'layout-settings': 'appearance',
  'prefs-notes': 'notes', reminders: 'notes', 'view-manifests': 'notes',
  'sync-endpoint': 'sync', 'sync-details': 'sync', 'sync-devices': 'sync', 'sync-invites': 'sync',
  'sync-member-unlock': 'sync', 'sync-members': 'sync', 'sync-person': 'sync',
  'prefs-ai': 'ai', assistants: 'ai', 'external-access': 'ai', clipper: 'ai',
  diagnostics: 'about',
};
const DEVELOPER = new Set(['sync-details', 'view-manifests']);

export function settingsGroupOf(view) {
  if (view.group) return view.group;
  if (GROUP_OF[view.id]) return GROUP_OF[view.id];
  if (/sync|share|member|invite|device/.test(view.id)) return 'sync';
  if (/ai|provider|inference|model|chat|memory|prompt|assistant|mcp|access/.test(view.id)) return 'ai';
  if (/diagnos|about|log/.test(view.id)) return 'about';
  return 'general';
}

export function isDeveloperView(view) {
  return view.developer === true || DEVELOPER.has(view.id);
}

// The dialog's body: the group tabs (arrow keys move between them) and
// their pages; the jump buttons of every page are there from the start.
export function settingsBody(ctx, views) {
  const groups = SETTINGS_GROUPS.map(([id, label]) => ({ id, label, views: views.filter((v) => settingsGroupOf(v) === id) }))
    .filter((g) => g.views.length);
  const list = el('div', { role: 'tablist', 'aria-label': 'Settings', class: 'tablist settings-groups' });
  const pages = el('div', { class: 'tabpanels settings-pages' });
  const entries = groups.map((g) => {
    const tab = el('button', { type: 'button', role: 'tab', id: `tab-group-${g.id}`, 'aria-controls': `settings-${g.id}`, 'aria-selected': 'false', tabindex: '-1' }, g.label);
    // A page's views are mounted when it first shows (their commands run then).
    const sections = g.views.map((v) => el('section', { id: `view-${v.id}`, class: 'settings-section', 'aria-label': v.label, 'data-developer': isDeveloperView(v) ? 'true' : null },
      el('h3', {}, v.label)));
    // The jump list: one button a section, which shows its page and goes there.
    const jumps = el('nav', { class: 'row small settings-jumps', 'aria-label': `${g.label}: sections` },
      ...g.views.map((v) => button(v.label, () => { show(g.id); document.getElementById(`view-${v.id}`)?.scrollIntoView({ block: 'start' }); },
        { id: `tab-${v.id}`, class: 'link', 'data-developer': isDeveloperView(v) ? 'true' : null })));
    const page = el('div', { role: 'tabpanel', id: `settings-${g.id}`, 'aria-labelledby': `tab-group-${g.id}`, class: 'panel settings-page', hidden: true },
      jumps, ...sections);
    list.append(tab);
    pages.append(page);
    return { g, tab, page, sections, mounted: false };
  });
  const show = (id) => {
    for (const e of entries) {
      const on = e.g.id === id;
      if (on && !e.mounted) {
        e.mounted = true;
        e.g.views.forEach((v, i) => e.sections[i].append(v.mount(ctx)));
      }
      e.tab.setAttribute('aria-selected', String(on));
      e.tab.tabIndex = on ? 0 : -1;
      e.page.hidden = !on;
    }
  };
  list.addEventListener('click', (ev) => { const t = ev.target.closest('[role=tab]'); if (t) show(t.id.slice('tab-group-'.length)); });
  list.addEventListener('keydown', (ev) => {
    const i = entries.findIndex((e) => e.tab === document.activeElement);
    if (i < 0 || !['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(ev.key)) return;
    const next = entries[(i + (ev.key === 'ArrowLeft' || ev.key === 'ArrowUp' ? -1 : 1) + entries.length) % entries.length];
    show(next.g.id);
    next.tab.focus();
    ev.preventDefault();
  });
  if (entries.length) show(entries[0].g.id);
  return el('div', { class: 'settings' }, list, pages);
}
