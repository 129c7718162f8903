// A scripted browser for the clipper host: starts the native-messaging host
// as a browser would and speaks its frames (a 4-byte little-endian length,
// then UTF-8 JSON) on the host's standard input and output.
//
//   node browser_peer.mjs <host program> <steps.json>
//
// Each step is one of
//   {"send": value}                  a JSON frame; "$token" is replaced by the
//                                    token of the last {"type":"paired"} reply
//   {"text": "..."}                  a frame holding this text as it is
//   {"header": n, "bytes": m}        a header announcing n, then m bytes of "x"
//   {"raw_hex": "..."}               bytes as they are
// and waits for one reply frame unless it says "reply": false. Every reply
// is printed as a line {"reply": value}; at the end (input closed) one line
// {"exit": code, "signal": name, "extra": bytes left unread}.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

const [hostPath, stepsPath] = process.argv.slice(2);
const steps = JSON.parse(readFileSync(stepsPath, 'utf8'));
const host = spawn(hostPath, ['chrome-extension://test/'], { stdio: ['pipe', 'pipe', 'inherit'] });
host.stdin.on('error', () => {});
const closed = new Promise((resolve) => host.on('close', (code, signal) => resolve({ code, signal })));

let buffered = Buffer.alloc(0);
let waiting = null;
let ended = false;
host.stdout.on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  deliver();
});
host.stdout.on('end', () => {
  ended = true;
  deliver();
});

function deliver() {
  if (!waiting) return;
  if (buffered.length >= 4) {
    const n = buffered.readUInt32LE(0);
    if (buffered.length >= 4 + n) {
      const payload = buffered.subarray(4, 4 + n).toString('utf8');
      buffered = buffered.subarray(4 + n);
      const w = waiting;
      waiting = null;
      w(JSON.parse(payload));
      return;
    }
  }
  if (ended) {
    const w = waiting;
    waiting = null;
    w(undefined);
  }
}

function nextReply() {
  return new Promise((resolve) => {
    waiting = resolve;
    deliver();
  });
}

function frame(bytes) {
  const header = Buffer.alloc(4);
  header.writeUInt32LE(bytes.length, 0);
  return Buffer.concat([header, bytes]);
}

function write(bytes) {
  return new Promise((resolve) => {
    if (host.stdin.destroyed || !host.stdin.writable) return resolve();
    host.stdin.write(bytes, () => resolve());
  });
}

let token = null;
for (const step of steps) {
  let bytes;
  if ('send' in step) {
    bytes = frame(Buffer.from(JSON.stringify(step.send).replaceAll('$token', token ?? ''), 'utf8'));
  } else if ('text' in step) {
    bytes = frame(Buffer.from(step.text, 'utf8'));
  } else if ('header' in step) {
    const header = Buffer.alloc(4);
    header.writeUInt32LE(step.header, 0);
    bytes = Buffer.concat([header, Buffer.alloc(step.bytes ?? 0, 'x')]);
  } else {
    bytes = Buffer.from(step.raw_hex, 'hex');
  }
  await write(bytes);
  if (step.reply === false) continue;
  const reply = await nextReply();
  if (reply === undefined) break;
  if (reply && reply.type === 'paired') token = reply.token;
  process.stdout.write(JSON.stringify({ reply }) + '\n');
}
host.stdin.end();
const { code, signal } = await closed;
process.stdout.write(JSON.stringify({ exit: code, signal, extra: buffered.length }) + '\n');
