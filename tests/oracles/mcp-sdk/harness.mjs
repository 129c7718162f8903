// A real MCP client for zuvo_mcp, for tests: the SDK's Client over its
// StdioClientTransport, with the environment given whole, so the program
// sees exactly the folders a test names.
//
//   const { client, transport } = await connectZuvoMcp(zuvoMcpPath, env);
//   transport.protocolVersion   // the version the handshake agreed on
//   await client.close();
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// Private folders for one test: HOME, the XDG folders and a runtime folder
// of mode 0700 for the sockets. `remove()` deletes them.
export function privateFolders(prefix = 'zuvo-mcp-') {
  const base = mkdtempSync(join(tmpdir(), prefix));
  const env = {
    HOME: base,
    XDG_DATA_HOME: join(base, 'data'),
    XDG_CONFIG_HOME: join(base, 'config'),
    XDG_STATE_HOME: join(base, 'state'),
    XDG_CACHE_HOME: join(base, 'cache'),
    XDG_RUNTIME_DIR: join(base, 'run'),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return { base, env, remove: () => rmSync(base, { recursive: true, force: true }) };
}

// Starts zuvo_mcp with `env` (HOME, the XDG folders, ZUVO_MCP_CONNECTION...)
// and completes the handshake.
export async function connectZuvoMcp(command, env, { name = 'zuvo-sdk-oracle', args = [] } = {}) {
  const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
  // The client hands the agreed version to a transport that takes it.
  transport.setProtocolVersion = (version) => {
    transport.protocolVersion = version;
  };
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// Runs a program that prints "ready" once it listens and ends when its
// standard input closes (the stub door of tests/mcp); `stop()` ends it.
export async function startReadyProgram(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.includes('ready\n')) resolve();
    });
    child.on('exit', (code) => reject(new Error(`${command} ended early (${code})`)));
    child.on('error', reject);
  });
  return {
    child,
    stop: () =>
      new Promise((resolve) => {
        child.removeAllListeners('exit');
        child.on('exit', resolve);
        child.stdin.end();
      }),
  };
}
