// Assistants on the settings page: the AI provider this vault uses and
// whether its key is stored (the key itself never comes to the page), the
// connections of outside assistants (MCP) with the folders each may read
// and write and the verbs turned off for it, and when the command-line
// bridge was last used.
import { registerView } from '../core/registry.js';
import { timeNode } from '../core/dates.js';
import { button, el, field } from '../core/dom.js';

// "a, b/c ,, d" → ["a", "b/c", "d"]
export function listOfText(text) {
  return String(text ?? '').split(',').map((s) => s.trim()).filter(Boolean);
}

function connectionRow(ctx, name, grant, refresh) {
  const excluded = el('input', { value: (grant.excluded_folders ?? []).join(', '), 'data-grant': 'excluded' });
  const write = el('input', { value: (grant.write_folders ?? []).join(', '), 'data-grant': 'write' });
  const verbs = el('input', { value: (grant.disabled_verbs ?? []).join(', '), 'data-grant': 'verbs' });
  const save = async () => {
    const accepted = await ctx.attempt('prefs', 'set_mcp_connection_grant', {
      name, excludedFolders: listOfText(excluded.value), writeFolders: listOfText(write.value), disabledVerbs: listOfText(verbs.value) });
    if (accepted === undefined) return;
    ctx.say(accepted ? `Access of ${name} saved.` : `The vault's settings are full; the access of ${name} was not changed.`);
    refresh();
  };
  const used = grant.last_used_at ? [', last used ', timeNode(grant.last_used_at)] : [];
  return el('li', { class: 'mcp-connection', 'data-connection': name },
    el('strong', {}, name), el('span', { class: 'muted small' }, ' approved ', timeNode((grant.approved_at ?? 0) * 1000), ...used),
    field('Folders it may not read (comma separated)', excluded),
    field('Folders it may write', write),
    field('Verbs turned off', verbs),
    button('Save access', save, { 'data-action': 'save-grant', 'aria-label': `Save the access of ${name}` }));
}

function mount(ctx) {
  const provider = el('p', { id: 'ai-provider-state' });
  const connections = el('ul', { id: 'mcp-connections', class: 'list' });
  const cli = el('p', { id: 'cli-access-state', class: 'muted' });
  const refresh = async () => {
    const bridge = await ctx.attempt('cli-bridge', 'cli_access_state', {});
    if (bridge) {
      const ago = bridge.last_used_secs_ago;
      cli.textContent = ago === null || ago === undefined ? 'The command line has not been used since the program started.'
        : `The command line was last used ${ago < 120 ? `${ago} seconds` : `${Math.round(ago / 60)} minutes`} ago.`;
    }
    const prefs = await ctx.attempt('prefs', 'prefs_read', {});
    if (!prefs) return;
    const hasKey = await ctx.attempt('prefs', 'ai_provider_has_key', {});
    provider.textContent = prefs.ai_provider
      ? `Provider: ${prefs.ai_provider}${prefs.ai_provider_model ? ` (${prefs.ai_provider_model})` : ''}; ${hasKey ? 'its key is stored in this vault' : 'no key is stored'}.`
      : `No AI provider is chosen; ${hasKey ? 'a key is stored in this vault' : 'no key is stored'}.`;
    const grants = prefs.mcp_connections && typeof prefs.mcp_connections === 'object' ? Object.entries(prefs.mcp_connections) : [];
    connections.replaceChildren(...(grants.length ? grants.map(([name, g]) => connectionRow(ctx, name, g ?? {}, refresh))
      : [el('li', { class: 'muted' }, 'No assistant is connected.')]));
  };
  refresh();
  return el('div', { id: 'assistants-settings' },
    el('h3', {}, 'AI provider'), provider,
    el('h3', {}, 'Connected assistants'), connections,
    el('h3', {}, 'Command line'), cli,
    button('Refresh', refresh, { id: 'assistants-refresh' }));
}

registerView({ id: 'assistants', area: 'settings', label: 'Assistants', order: 75, mount });
