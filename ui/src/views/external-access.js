// External access (MCP) on the settings page: the command-line door switch
// and when it was last used, every connection with what its grant leaves
// visible and may write, its tools, and the requests connections left for
// access they lack. A person approves, edits or revokes here; the counts
// come from the host's views, never from this page.
import { registerView } from '../core/registry.js';
import { timeNode } from '../core/dates.js';
import { button, el, field } from '../core/dom.js';
import { listOfText } from './assistants.js';

const M = 'mcp';

function keys(list) {
  return list.length ? list.map((k) => (k === '' ? '(top level)' : k)).join(', ') : 'none';
}

// The inputs hold the grant as stored (the vault's own AI and command-line
// exclusions are not the grant's and are not copied into it).
function grantEditor(ctx, conn, stored, refresh) {
  const excluded = el('input', { value: (stored.excluded_folders ?? []).join(', '), 'data-grant': 'excluded' });
  const write = el('input', { value: (stored.write_folders ?? []).join(', '), 'data-grant': 'write' });
  const off = (conn.tools ?? []).filter((t) => !t.enabled).map((t) => t.verb);
  const verbs = el('div', { class: 'row', 'data-grant': 'verbs' },
    ...(conn.tools ?? []).map((t) => el('label', { class: 'small' },
      el('input', { type: 'checkbox', 'data-verb': t.verb, ...(off.includes(t.verb) ? {} : { checked: '' }) }),
      ` ${t.verb}${t.isWrite ? ' (writes)' : ''}`)));
  const preview = el('p', { class: 'muted small', 'data-grant': 'preview' });
  const showPreview = async () => {
    const p = await ctx.attempt(M, 'mcp_grant_preview', { excluded: listOfText(excluded.value) });
    if (p) preview.textContent = `Leaves ${p.noteCount} notes in ${p.folderCount} folders readable; ${p.excludedCount} folders left out.`;
  };
  excluded.addEventListener('input', showPreview);
  const save = async () => {
    const disabledVerbs = [...verbs.querySelectorAll('input[data-verb]')].filter((b) => !b.checked).map((b) => b.dataset.verb);
    const accepted = await ctx.attempt('prefs', 'set_mcp_connection_grant', {
      name: conn.name, excludedFolders: listOfText(excluded.value), writeFolders: listOfText(write.value), disabledVerbs });
    if (accepted === undefined) return;
    ctx.say(accepted ? `Access of ${conn.name} saved.` : `The vault's settings are full; the access of ${conn.name} was not changed.`);
    refresh();
  };
  showPreview();
  return el('div', { class: 'mcp-grant-editor' },
    field('Folders it may not read (comma separated)', excluded), preview,
    field('Folders it may write in', write), verbs,
    button('Save access', save, { 'data-action': 'save-grant', 'aria-label': `Save the access of ${conn.name}` }));
}

function connectionItem(ctx, conn, stored, refresh) {
  const used = conn.lastUsedAt === null ? ['never used'] : ['last used ', timeNode(conn.lastUsedAt * 1000)];
  const revoke = async () => {
    if (await ctx.attempt('prefs', 'revoke_mcp_connection', { name: conn.name }) === undefined) return;
    ctx.say(`Access of ${conn.name} revoked.`);
    refresh();
  };
  const summary = conn.legacy
    ? el('p', { class: 'small' }, `Approved under the old folder list (${conn.legacyFolders.join(', ') || 'none'}); it reads nothing until approved again.`)
    : el('p', { class: 'small', 'data-role': 'scope' },
      `Reads ${conn.noteCount} notes in ${conn.folderCount} folders. Left out: ${keys(conn.excludedFolders)}. `,
      `Writes in: ${keys(conn.writeFolders)}.`,
      conn.staleExcludedFolders.length ? ` No longer there: ${keys(conn.staleExcludedFolders)}.` : '');
  return el('li', { class: 'mcp-connection', 'data-connection': conn.name },
    el('strong', {}, conn.name), el('span', { class: 'muted small' }, ' approved ', timeNode(conn.approvedAt * 1000), ', ', ...used),
    summary, grantEditor(ctx, conn, stored, refresh),
    button('Revoke', revoke, { 'data-action': 'revoke-grant', 'aria-label': `Revoke the access of ${conn.name}` }));
}

function requestItem(ctx, r, refresh) {
  const label = r.kind === 'read' ? `read ${r.folder || '(top level)'}` : `write in ${r.folder || '(top level)'}`;
  const act = async (command, args, said) => {
    const done = await ctx.attempt('prefs', command, args);
    if (done === undefined) return;
    ctx.say(done ? said : `The request of ${r.connection} could not be granted as asked; edit its access below.`);
    refresh();
  };
  const approve = () => act(r.kind === 'read' ? 'accept_mcp_read_request' : 'accept_mcp_write_request',
    { connection: r.connection, folder: r.folder }, `${r.connection} may now ${label}.`);
  const dismiss = () => act('dismiss_mcp_write_request', { connection: r.connection, folder: r.folder, kind: r.kind },
    `The request of ${r.connection} was dismissed.`);
  return el('li', { class: 'mcp-request', 'data-connection': r.connection, 'data-kind': r.kind, 'data-folder': r.folder },
    el('span', {}, `${r.connection} asks to ${label} (${r.verb})${r.summary ? `: ${r.summary}` : ''}, `, timeNode(r.requestedAt * 1000)),
    button('Approve', approve, { 'data-action': 'approve-request' }),
    button('Dismiss', dismiss, { 'data-action': 'dismiss-request' }));
}

function mount(ctx) {
  const door = el('p', { id: 'mcp-door-state' });
  const toggle = el('button', { type: 'button', id: 'mcp-door-toggle' });
  const lastUse = el('p', { id: 'mcp-last-use', class: 'muted small' });
  const overview = el('p', { id: 'mcp-overview', class: 'small' });
  const connections = el('ul', { id: 'mcp-access-connections', class: 'list' });
  const requests = el('ul', { id: 'mcp-requests', class: 'list' });
  const newName = el('input', { id: 'mcp-new-name', placeholder: 'connection name, as the assistant reports it' });
  let enabled = false;
  const refresh = async () => {
    const prefs = await ctx.attempt('prefs', 'prefs_read', {});
    const stored = prefs?.mcp_connections ?? {};
    if (prefs) {
      enabled = prefs.cli_enabled === true;
      door.textContent = enabled ? 'External access is on: assistants with a grant can reach this vault while it is unlocked.'
        : 'External access is off: no assistant can reach this vault.';
      toggle.textContent = enabled ? 'Switch external access off' : 'Switch external access on';
    }
    const bridge = await ctx.attempt('cli-bridge', 'cli_access_state', {});
    if (bridge) {
      const ago = bridge.last_used_secs_ago;
      lastUse.textContent = ago === null || ago === undefined ? 'No assistant has called since the program started.'
        : `An assistant last called ${ago} seconds ago.`;
    }
    const view = await ctx.attempt(M, 'mcp_external_access', {});
    if (!view) return;
    overview.textContent = `${view.noteCount} notes in ${view.folders.length} folders; each connection may read ${view.readBudget.notesPerWindow} notes per ${view.readBudget.windowSeconds / 60} minutes.`;
    connections.replaceChildren(...(view.connections.length ? view.connections.map((c) => connectionItem(ctx, c, stored[c.name] ?? {}, refresh))
      : [el('li', { class: 'muted' }, 'No assistant has a grant.')]));
    requests.replaceChildren(...(view.writeRequests.length ? view.writeRequests.map((r) => requestItem(ctx, r, refresh))
      : [el('li', { class: 'muted' }, 'No pending requests.')]));
  };
  toggle.addEventListener('click', async () => {
    if (await ctx.attempt('prefs', 'set_cli_enabled', { enabled: !enabled }) === undefined) return;
    refresh();
  });
  const add = async () => {
    const name = newName.value.trim();
    if (!name) return;
    const accepted = await ctx.attempt('prefs', 'set_mcp_connection_grant', { name, excludedFolders: [], writeFolders: [], disabledVerbs: [] });
    if (accepted === undefined) return;
    newName.value = '';
    ctx.say(`${name} may read the whole vault and write nowhere; narrow it below.`);
    refresh();
  };
  refresh();
  return el('div', { id: 'external-access-settings' },
    el('h3', {}, 'External access'), door, toggle, lastUse, overview,
    el('h3', {}, 'Pending requests'), requests,
    el('h3', {}, 'Connections'), connections,
    el('div', { class: 'row' }, field('New connection', newName), button('Grant access', add, { id: 'mcp-new-grant' })),
    button('Refresh', refresh, { id: 'mcp-access-refresh' }));
}

registerView({ id: 'external-access', area: 'settings', label: 'External access', order: 76, mount });
