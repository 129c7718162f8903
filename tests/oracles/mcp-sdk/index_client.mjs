// The SDK's client against zuvo_mcp and the door of a running zuvo_headless
// whose index the interface's own indexer filled:
//   node index_client.mjs <zuvo_mcp> <root> <fixture.json> <out.json> indexed|append
// "indexed": vault_state, calendar_read and attachment_list as an AI client
// sees them; "append": fixture.count note_append calls of numbered lines,
// a few at a time, each answered ok.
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
  ZUVO_MCP_CONNECTION: 'claude',
};
const reason = (r) => (r.isError ? r._meta?.reason ?? r.structuredContent?.reason : 'ok');
const { client } = await connectZuvoMcp(zuvoMcp, env, { args: [] });
const out = {};

if (mode === 'indexed') {
  const state = await client.callTool({ name: 'vault_state', arguments: {} });
  assert.equal(reason(state), 'ok', JSON.stringify(state));
  out.noteCount = state.structuredContent.noteCount;
  const list = await client.callTool({ name: 'vault_list', arguments: {} });
  out.folders = list.structuredContent.items;
  const days = await client.callTool({ name: 'calendar_read', arguments: { from: '2026-03-01', to: '2026-03-31' } });
  assert.equal(reason(days), 'ok', JSON.stringify(days));
  out.days = days.structuredContent.items.map((i) => i.noteId);
  const files = await client.callTool({ name: 'attachment_list', arguments: {} });
  assert.equal(reason(files), 'ok', JSON.stringify(files));
  out.files = files.structuredContent;
} else {
  const refused = [];
  for (let i = 0; i < fixture.count; i += 4) {
    await Promise.all([0, 1, 2, 3].filter((k) => i + k < fixture.count).map(async (k) => {
      const r = await client.callTool({ name: 'note_append', arguments: { note_id: fixture.note, markdown: `mcp line ${i + k}` } });
      if (reason(r) !== 'ok') refused.push([i + k, reason(r)]);
    }));
  }
  out.refused = refused;
}
await client.close();
writeFileSync(outPath, JSON.stringify(out));
