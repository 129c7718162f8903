// The side panels' tabs: one row each, every tab reachable from the menu
// beside the row.
const out = {};
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
await wait(() => $('#note-list li'), 'the notes listed');
const rows = (list) => new Set([...list.querySelectorAll('[role=tab]')].filter((t) => !t.hidden).map((t) => Math.round(t.getBoundingClientRect().top))).size;
const lists = $$('[role=tablist]').filter((l) => l.getClientRects().length && !l.closest('dialog'));
out.rows = lists.map((l) => [l.getAttribute('aria-label'), rows(l)]);
await shotThemes('tabs');
// The agent's tab from the menu of the right panel.
const menu = $$('.tab-more').find((m) => [...m.options].some((o) => o.value === 'agent'));
out.menuNames = menu ? [...menu.options].slice(1).map((o) => o.textContent) : [];
menu.value = 'agent';
menu.dispatchEvent(new Event('change', { bubbles: true }));
out.agentShown = await wait(() => $('#view-agent') && !$('#view-agent').hidden && $('#tab-agent').getAttribute('aria-selected') === 'true', 'the agent tab from the menu');
const tab = $('#tab-agent').getBoundingClientRect(), bar = $('#tab-agent').parentElement.getBoundingClientRect();
out.agentTabInView = tab.left >= bar.left - 1 && tab.right <= bar.right + 1;
await shotThemes('agent-from-menu');
return out;
