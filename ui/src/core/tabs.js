// Tabs over a list of views: arrow keys move between tabs, each panel is
// mounted once, on first show.
import { el } from './dom.js';

export function tabs(name, views, ctx) {
  const list = el('div', { role: 'tablist', 'aria-label': name, class: 'tablist' });
  const panels = el('div', { class: 'tabpanels' });
  const entries = views.map((view) => {
    const tab = el('button', { type: 'button', role: 'tab', id: `tab-${view.id}`, 'aria-controls': `view-${view.id}`,
      'aria-selected': 'false', tabindex: '-1', title: view.shortcut ? `${view.label} (${view.shortcut})` : view.label }, view.label);
    const panel = el('div', { role: 'tabpanel', id: `view-${view.id}`, 'aria-labelledby': `tab-${view.id}`, hidden: true, class: 'panel' });
    list.append(tab);
    panels.append(panel);
    return { view, tab, panel, mounted: false };
  });
  const show = (id) => {
    for (const e of entries) {
      const on = e.view.id === id;
      if (on && !e.mounted) {
        e.mounted = true;
        e.panel.append(e.view.mount(ctx));
      }
      e.tab.setAttribute('aria-selected', String(on));
      e.tab.tabIndex = on ? 0 : -1;
      e.panel.hidden = !on;
    }
  };
  list.addEventListener('click', (ev) => {
    const t = ev.target.closest('[role=tab]');
    if (t) show(t.id.slice(4));
  });
  list.addEventListener('keydown', (ev) => {
    const i = entries.findIndex((e) => e.tab === document.activeElement);
    if (i < 0 || !['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(ev.key)) return;
    const step = ev.key === 'ArrowLeft' || ev.key === 'ArrowUp' ? -1 : 1;
    const next = entries[(i + step + entries.length) % entries.length];
    show(next.view.id);
    next.tab.focus();
    ev.preventDefault();
  });
  // An eager view works in the background (marks, counts) before its tab
  // is first shown.
  for (const e of entries) if (e.view.eager && !e.mounted) { e.mounted = true; e.panel.append(e.view.mount(ctx)); }
  if (entries.length) show(entries[0].view.id);
  return { element: el('div', { class: 'tabs' }, list, panels), show };
}
