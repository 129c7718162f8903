// The SDK's client against zuvo_mcp and the stub door: the handshake, the
// tool list (the SDK checks every descriptor) and calls whose answers it
// checks against the output schemas; then the README's client
// configuration, tried as written.
//
//   node stub_door_client.mjs <zuvo_mcp> <stub door> <README.md>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { connectZuvoMcp, privateFolders, startReadyProgram } from './harness.mjs';

const [zuvoMcp, stubDoor, readme] = process.argv.slice(2);
const VERSION = '2026.12.9-nightly.t2153.g5f778dc';
const TOOLS = ['note_search', 'note_read', 'vault_list', 'vault_state', 'note_create', 'note_append',
  'note_set_field', 'note_move', 'note_edit', 'attachment_list', 'attachment_read', 'calendar_read', 'view_list'];

const folders = privateFolders();
const stub = await startReadyProgram(stubDoor, [join(folders.base, 'door.log')], folders.env);
try {
  const { client, transport } = await connectZuvoMcp(zuvoMcp, { ...folders.env, ZUVO_MCP_CONNECTION: 'sdk-oracle' });
  assert.equal(transport.protocolVersion, '2025-11-25');
  assert.deepEqual(client.getServerVersion(), { name: 'zuvo-mcp', version: VERSION });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  await client.ping();

  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.deepEqual(tools.map((t) => t.name), TOOLS);
  for (const t of tools) {
    const writes = ['note_create', 'note_append', 'note_set_field', 'note_move', 'note_edit'].includes(t.name);
    assert.equal('outputSchema' in t, !writes, t.name);
  }

  // The stub's vault_state answer passes the output schema the SDK compiled.
  const state = await client.callTool({ name: 'vault_state', arguments: {} });
  assert.equal(state.structuredContent.appVersion, VERSION);

  // A write verb has no output schema: the stub hands back the door request.
  const created = await client.callTool({ name: 'note_create', arguments: { folder: 'Inbox', title: 'T', body: 'B' } });
  assert.deepEqual(created.structuredContent.request, {
    arguments: { body: 'B', folder: 'Inbox', title: 'T' }, cmd: 'mcp_call', connection: 'sdk-oracle', tool: 'note_create',
  });

  // A read tool whose answer breaks its output schema is caught by the SDK.
  await assert.rejects(client.callTool({ name: 'note_read', arguments: { note_id: 'x' } }), /structured content/i);

  const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(unknown.structuredContent.reason, 'unknown_tool');
  await client.close();

  // A door that is not there: every call is door_unreachable, an error result.
  const lonely = privateFolders();
  try {
    const { client: c2 } = await connectZuvoMcp(zuvoMcp, { ...lonely.env, ZUVO_MCP_CONNECTION: 'sdk-oracle' });
    const r = await c2.callTool({ name: 'note_search', arguments: { query: 'x' } });
    assert.equal(r.isError, true);
    assert.equal(r.structuredContent.reason, 'door_unreachable');
    await c2.close();
  } finally {
    lonely.remove();
  }

  // The README's configuration as a new user would paste it, with their
  // own program path and runtime folder; the client adds its usual few
  // variables (HOME, PATH, ...), and the desktop program runs in a session
  // that sets no XDG_DATA_HOME.
  const text = readFileSync(readme, 'utf8');
  const block = text.split('<!-- mcp-client-config -->')[1].split('```json')[1].split('```')[0];
  const server = JSON.parse(block).mcpServers.zuvo;
  assert.match(server.command, /zuvo_mcp$/);
  assert.ok('XDG_RUNTIME_DIR' in server.env, 'the README names the runtime folder');
  const user = privateFolders('zuvo-mcp-user-');
  const session = { PATH: process.env.PATH, HOME: user.base, XDG_RUNTIME_DIR: user.env.XDG_RUNTIME_DIR };
  const desktop = await startReadyProgram(stubDoor, [join(user.base, 'door.log')], session);
  try {
    process.env.HOME = user.base;
    const { client: c3 } = await connectZuvoMcp(zuvoMcp, { ...server.env, XDG_RUNTIME_DIR: user.env.XDG_RUNTIME_DIR });
    assert.equal((await c3.listTools()).tools.length, 13);
    const viaReadme = await c3.callTool({ name: 'vault_state', arguments: {} });
    assert.notEqual(viaReadme.isError, true);
    assert.equal(viaReadme.structuredContent.appVersion, VERSION);
    await c3.close();
  } finally {
    await desktop.stop();
    user.remove();
  }
  console.log('zuvo_mcp passed the SDK client checks');
} finally {
  await stub.stop();
  folders.remove();
}
