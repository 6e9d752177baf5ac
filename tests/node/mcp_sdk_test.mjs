// vantrel mcp under the official MCP SDK client, over its stdio transport, against the fake
// daemon: the SDK's own initialize, the tool list, the local tools' texts beside goldens, a
// failing tool, the stale note, and a letter between two servers.
//
// node mcp_sdk_test.mjs <vantrel> <fakedaemon> <golden dir>
//      --dangerously-load-development-channels server:vantrel
// The channels flag is on this process's own command line because vantrel mcp checks its
// parent's before it opens a mailbox.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';

let Client, StdioClientTransport, SUPPORTED;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
  ({ SUPPORTED_PROTOCOL_VERSIONS: SUPPORTED } = await import('@modelcontextprotocol/sdk/types.js'));
} catch (e) {
  console.log('skipped: the MCP SDK is not installed (scripts/setup installs tests/node)');
  process.exit(77);
}

const [vantrel, fakedaemonBin, goldens] = process.argv.slice(2, 5);
const update = process.env.UPDATE_GOLDENS === '1';
const tmp = fs.mkdtempSync('/tmp/mcpsdk_');
const cfg = path.join(tmp, 'cfg');
const state = path.join(tmp, 'state');
const work = path.join(tmp, 'sdk-work');
fs.mkdirSync(work);
const snapshotFile = path.join(tmp, 'status.json');

function device(id, name, extra) {
  return { device_id: id, name, online: true, capabilities: null, version: '2.4.5', status: '',
           ...extra };
}
function snapshot(selfVersion) {
  return {
    model: {
      auth: 'in', lang: 'en', registered: true, self_id: 'dev-laptop',
      devices: [
        device('dev-laptop', 'laptop', { self: true, version: selfVersion, capabilities: ['FILES'] }),
        device('dev-nas', 'nas', { capabilities: ['EXIT', 'FILES', 'SESS'], status: 'p2p' }),
        device('dev-box', 'Box', { status: 'hairpin', version: '' }),
        device('dev-phone', 'phone', { online: false }),
      ],
    },
    language: 'en', proxy_address: '127.0.0.1:3128',
  };
}
function writeSnapshot(selfVersion) {
  fs.writeFileSync(snapshotFile + '.new', JSON.stringify(snapshot(selfVersion)));
  fs.renameSync(snapshotFile + '.new', snapshotFile);
}

function golden(name, got) {
  const file = path.join(goldens, name);
  if (update) fs.writeFileSync(file, got);
  assert.equal(got, fs.readFileSync(file, 'utf8'), name);
}

async function startDaemon() {
  const d = spawn(fakedaemonBin, ['--config', cfg, '--snapshot', snapshotFile, '--from', 'dev-nas'],
                  { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    let out = '';
    d.stdout.on('data', (b) => {
      out += b;
      if (out.includes('listening ')) resolve();
    });
    d.on('exit', (code) => reject(new Error('fakedaemon ended with ' + code)));
  });
  return d;
}

async function connect(args) {
  const transport = new StdioClientTransport({
    command: vantrel,
    args: ['mcp', '--config', cfg, ...args],
    env: { ...process.env, XDG_STATE_HOME: state },
    cwd: work,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (b) => { stderr += b; });
  const client = new Client({ name: 'vantrel-test', version: '1.0.0' });
  const notes = [];
  client.fallbackNotificationHandler = async (n) => { notes.push(n); };
  await client.connect(transport);
  return { client, notes, stderr: () => stderr };
}

function text(result) {
  return result.content.map((c) => c.text).join('');
}

async function eventually(f, what) {
  for (let i = 0; i < 1000; i++) {
    if (f()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail('timed out waiting for ' + what);
}

writeSnapshot('2.4.5');
const daemon = await startDaemon();
const clients = [];
try {
  const a = await connect(['--box', 'alpha']);
  clients.push(a);
  // The SDK asked for its own newest version and accepted the answer.
  assert.equal(a.client.getServerVersion().name, 'vantrel');
  assert.ok(SUPPORTED.includes('2025-06-18'));
  assert.deepEqual(a.client.getServerCapabilities().experimental, { 'claude/channel': {} });
  assert.equal(a.client.getInstructions().length > 1665, true);

  const { tools } = await a.client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    'vantrel_whoami', 'vantrel_devices', 'vantrel_url', 'vantrel_exec', 'vantrel_watch',
    'vantrel_open', 'vantrel_ls', 'vantrel_send', 'vantrel_fetch', 'vantrel_message',
    'vantrel_screen', 'vantrel_input']);
  golden('tools.json', JSON.stringify(tools, null, 2) + '\n');

  golden('whoami.txt', text(await a.client.callTool({ name: 'vantrel_whoami', arguments: {} })));
  golden('devices.txt', text(await a.client.callTool({ name: 'vantrel_devices', arguments: {} })));
  golden('url.txt', text(await a.client.callTool({
    name: 'vantrel_url', arguments: { port: 1, scheme: 'HTTPS', path: 'app' } })));

  const bad = await a.client.callTool({ name: 'vantrel_url', arguments: { port: 0 } });
  assert.equal(bad.isError, true);
  assert.equal(text(bad), 'port must be a number from 1 to 65535, got "0"');

  // A letter from alpha to the session in sdk-work, stamped by the fake daemon as from nas.
  const b = await connect(['--channel']);
  clients.push(b);
  assert.match(text(await b.client.callTool({ name: 'vantrel_whoami', arguments: {} })),
               /mailbox: sdk-work  \(/);
  const sent = await a.client.callTool({
    name: 'vantrel_message', arguments: { device: 'nas', to: 'sdk-work', text: 'hello from a' } });
  assert.equal(text(sent), 'delivered to nas/sdk-work\n');
  await eventually(() => b.notes.length > 0, 'the letter');
  assert.deepEqual(b.notes[0], {
    jsonrpc: '2.0',
    method: 'notifications/claude/channel',
    params: { content: 'hello from a', meta: { from_box: 'alpha', from_device: 'nas' } },
  });

  // The program installed now is newer than this server.
  writeSnapshot('9.9.9');
  const stale = text(await a.client.callTool({ name: 'vantrel_whoami', arguments: {} }));
  assert.match(stale, /\n⚠ this vantrel MCP server is version .* but vantrel 9\.9\.9 is installed now/);
  assert.equal(a.stderr(), '');
  console.log('ok');
} finally {
  for (const c of clients) await c.client.close();
  daemon.kill('SIGTERM');
  fs.rmSync(tmp, { recursive: true, force: true });
}
