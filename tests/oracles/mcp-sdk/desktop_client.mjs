// The SDK's client against zuvo_mcp and the real desktop door of a running
// zuvo_headless (started and unlocked by the calling test, which wrote the
// vault, its grants and notes and reads the writes back afterwards).
//
//   node desktop_client.mjs <zuvo_mcp> <root> <fixture.json> <out.json> open|closed
//
// <root> holds the host's HOME, data, state and runtime folders. "open":
// every tool through the SDK (which checks each structured result against
// the tool's output schema) and the refusals; "closed": the door is shut, so
// every call ends with door_unreachable. The outcome goes to <out.json>.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { connectZuvoMcp } from './harness.mjs';

const [zuvoMcp, root, fixturePath, outPath, mode] = process.argv.slice(2);
const fixture = JSON.parse(readFileSync(fixturePath, 'utf8'));
const env = {
  HOME: root,
  XDG_DATA_HOME: join(root, 'data'),
  XDG_STATE_HOME: join(root, 'state'),
  XDG_RUNTIME_DIR: join(root, 'run'),
};
const out = {};

async function client(connection, command = zuvoMcp, args = []) {
  return (await connectZuvoMcp(command, { ...env, ZUVO_MCP_CONNECTION: connection }, { args })).client;
}
const reason = (r) => (r.isError ? r._meta?.reason ?? r.structuredContent?.reason : 'ok');

if (mode === 'closed') {
  const c = await client('claude');
  for (const [name, args] of [['vault_state', {}], ['note_read', { note_id: fixture.inbox }]]) {
    const r = await c.callTool({ name, arguments: args });
    assert.equal(reason(r), 'door_unreachable', name);
  }
  await c.close();
  out.closed = true;
} else {
  const c = await client('claude');
  const { tools } = await c.listTools();
  assert.equal(tools.length, 13);

  const state = await c.callTool({ name: 'vault_state', arguments: {} });
  assert.equal(reason(state), 'ok');
  out.noteCount = state.structuredContent.noteCount;
  out.appVersion = state.structuredContent.appVersion;
  const list = await c.callTool({ name: 'vault_list', arguments: {} });
  out.folders = list.structuredContent.items;
  const found = await c.callTool({ name: 'note_search', arguments: { query: 'harbour', limit: 99 } });
  out.found = found.structuredContent.items.map((i) => i.noteId).sort();
  const read = await c.callTool({ name: 'note_read', arguments: { note_id: fixture.inbox.toUpperCase() } });
  assert.equal(reason(read), 'ok');
  out.readBody = read.structuredContent.body;

  const created = await c.callTool({ name: 'note_create', arguments: { folder: 'Inbox', title: 'From the SDK', body: 'made over MCP' } });
  assert.equal(reason(created), 'ok', JSON.stringify(created));
  out.created = created.structuredContent.noteId;
  const appended = await c.callTool({ name: 'note_append', arguments: { note_id: fixture.inbox, markdown: 'appended over MCP' } });
  assert.equal(reason(appended), 'ok', JSON.stringify(appended));

  // The other seven tools.
  const edited = await c.callTool({ name: 'note_edit', arguments: { note_id: fixture.inbox, source: 'mail line', replacement: 'post line' } });
  assert.equal(reason(edited), 'ok', JSON.stringify(edited));
  const set = await c.callTool({ name: 'note_set_field',
    arguments: { note_id: fixture.inbox, view_id: 'board', field: 'status', value: 'done', expected_value: 'open' } });
  assert.equal(reason(set), 'ok', JSON.stringify(set));
  const moved = await c.callTool({ name: 'note_move', arguments: { note_id: out.created, folder: 'Moved' } });
  assert.equal(reason(moved), 'ok', JSON.stringify(moved));
  const views = await c.callTool({ name: 'view_list', arguments: {} });
  out.views = views.structuredContent.items;
  const days = await c.callTool({ name: 'calendar_read', arguments: { from: '2026-03-01', to: '2026-03-31', zone: 'Europe/Berlin' } });
  out.days = days.structuredContent.items.map((i) => i.noteId);
  const files = await c.callTool({ name: 'attachment_list', arguments: {} });
  out.files = files.structuredContent.items.map((i) => i.id);
  const text = await c.callTool({ name: 'attachment_read', arguments: { attachment_id: fixture.file } });
  assert.equal(reason(text), 'ok', JSON.stringify(text));
  out.fileText = text.structuredContent.text;

  // Refusals.
  out.excluded = reason(await c.callTool({ name: 'note_read', arguments: { note_id: fixture.secret } }));
  out.outside = reason(await c.callTool({ name: 'note_create', arguments: { folder: 'Elsewhere', title: 'Plan', body: 'x' } }));
  out.zone = reason(await c.callTool({ name: 'calendar_read', arguments: { from: '2026-03-01', to: '2026-03-02', zone: 'Mars/Olympus' } }));
  await c.close();

  const stranger = await client('stranger');
  out.noGrant = reason(await stranger.callTool({ name: 'note_read', arguments: { note_id: fixture.top } }));
  await stranger.close();
  const limited = await client('limited');
  out.disabled = reason(await limited.callTool({ name: 'note_read', arguments: { note_id: fixture.top } }));
  await limited.close();

  const reader = await client('reader');
  let ok = 0;
  for (let i = 0; i < 300; i++) if (reason(await reader.callTool({ name: 'note_read', arguments: { note_id: fixture.top } })) === 'ok') ok++;
  out.readsInWindow = ok;
  out.budget = reason(await reader.callTool({ name: 'note_read', arguments: { note_id: fixture.top } }));
  await reader.close();

  // zuvo_mcp run as another user finds no door it may use.
  const foreign = await client('claude', '/usr/bin/setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', zuvoMcp]);
  out.foreign = reason(await foreign.callTool({ name: 'vault_state', arguments: {} }));
  await foreign.close();
}
writeFileSync(outPath, JSON.stringify(out));
console.log('the SDK client ran against the desktop door');
