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
  // The tabs keep one row (it scrolls sideways); the menu beside it names
  // every tab, those scrolled out of view too.
  const more = el('select', { class: 'tab-more', 'aria-label': `More ${name.toLowerCase()}`, title: 'All tabs' });
  const fillMore = () => {
    more.replaceChildren(el('option', { value: '', disabled: true }, '⋯'),
      ...[...list.children].filter((t) => !t.hidden).map((t) => el('option', { value: t.id.slice(4) }, t.textContent)));
    more.value = '';
  };
  more.addEventListener('change', () => { if (more.value) { show(more.value); more.value = ''; } });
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
      if (on && list.isConnected) e.tab.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
  };
  list.addEventListener('click', (ev) => {
    const t = ev.target.closest('[role=tab]');
    if (t) show(t.id.slice(4));
  });
  list.addEventListener('keydown', (ev) => {
    // In the order shown, hidden tabs left out.
    const shown = [...list.children].map((t) => entries.find((e) => e.tab === t)).filter((e) => !e.tab.hidden);
    const i = shown.findIndex((e) => e.tab === document.activeElement);
    if (i < 0 || !['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(ev.key)) return;
    const step = ev.key === 'ArrowLeft' || ev.key === 'ArrowUp' ? -1 : 1;
    const next = shown[(i + step + shown.length) % shown.length];
    show(next.view.id);
    next.tab.focus();
    ev.preventDefault();
  });
  // An eager view works in the background (marks, counts) before its tab
  // is first shown.
  for (const e of entries) if (e.view.eager && !e.mounted) { e.mounted = true; e.panel.append(e.view.mount(ctx)); }
  if (entries.length) show(entries[0].view.id);
  fillMore();
  // The tabs in `order` first (view ids; others after, as they were), those
  // in `hidden` left out; a hidden tab that was showing gives way to the
  // first one shown.
  const arrange = (order = [], hidden = []) => {
    const rank = (e) => { const k = order.indexOf(e.view.id); return k < 0 ? order.length + entries.indexOf(e) : k; };
    for (const e of [...entries].sort((a, b) => rank(a) - rank(b))) list.append(e.tab);
    for (const e of entries) e.tab.hidden = hidden.includes(e.view.id);
    fillMore();
    const current = entries.find((e) => e.tab.getAttribute('aria-selected') === 'true');
    if (current?.tab.hidden) {
      const first = [...list.children].find((t) => !t.hidden);
      if (first) show(first.id.slice(4));
    }
  };
  return { element: el('div', { class: 'tabs' }, el('div', { class: 'tabbar' }, list, more), panels), show, arrange, ids: entries.map((e) => [e.view.id, e.view.label]) };
}
