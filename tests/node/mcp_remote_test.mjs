// vantrel mcp's remote tools under the official MCP SDK client, against the fake daemon and a real
// session server (and, where Xvfb is installed, a real X display): a command's exit line and
// output blocks with a byte that is not UTF-8, a detached job whose letter comes back to this
// session's mailbox, and a screen capture whose picture has the size the text states.
//
// node mcp_remote_test.mjs <vantrel> <fakedaemon> <vantrel-sess>
//      --dangerously-load-development-channels server:vantrel
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';

let Client, StdioClientTransport;
try {
  ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
} catch (e) {
  console.log('skipped: the MCP SDK is not installed (scripts/setup installs tests/node)');
  process.exit(77);
}

const [vantrel, fakedaemonBin, sessBin] = process.argv.slice(2, 5);
const tmp = fs.mkdtempSync('/tmp/mcpremote_');
const cfg = path.join(tmp, 'cfg');
const home = path.join(tmp, 'home');
const work = path.join(tmp, 'remote-work');
fs.mkdirSync(cfg, { mode: 0o700 });
fs.mkdirSync(home, { mode: 0o700 });
fs.mkdirSync(work);
const snapshotFile = path.join(tmp, 'status.json');
// Login shells read this HOME's files only, never root's.
const env = { ...process.env, HOME: home, SHELL: '/bin/sh', XDG_STATE_HOME: path.join(tmp, 'state') };
delete env.DISPLAY;

fs.writeFileSync(snapshotFile, JSON.stringify({
  model: {
    auth: 'in', lang: 'en', registered: true, self_id: 'dev-laptop',
    devices: [
      { device_id: 'dev-laptop', name: 'laptop', self: true, online: true, version: '2.4.5',
        capabilities: null },
      { device_id: 'dev-nas', name: 'nas', online: true, version: '2.4.5',
        capabilities: ['FILES', 'SESS'], status: 'p2p' },
    ],
  },
  language: 'en',
}));

const children = [];
function start(bin, args, extraEnv, ready) {
  const p = spawn(bin, args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  children.push(p);
  let err = '';
  p.stderr.on('data', (b) => { err += b; });
  return { p, stderr: () => err, ready: ready ? ready(p) : Promise.resolve() };
}
function lineOn(stream, re) {
  return new Promise((resolve, reject) => {
    let out = '';
    stream.on('data', (b) => {
      out += b;
      const m = out.match(re);
      if (m) resolve(m);
    });
    stream.on('end', () => reject(new Error('ended before ' + re)));
  });
}
async function eventually(f, what) {
  for (let i = 0; i < 1500; i++) {
    if (await f()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail('timed out waiting for ' + what);
}
function text(result) {
  return result.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
}

let client;
try {
  const daemon = start(fakedaemonBin, ['--config', cfg, '--snapshot', snapshotFile, '--from', 'dev-nas'],
                       {}, (p) => lineOn(p.stdout, /listening /));
  await daemon.ready;

  // An X display of its own for the screen methods, when this machine has Xvfb.
  let display = '';
  if (['/usr/bin/Xvfb', '/usr/local/bin/Xvfb'].some((f) => fs.existsSync(f))) {
    const x = start('Xvfb', ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp'],
                    {}, (p) => lineOn(p.stdio[3], /(\d+)\n/));
    display = ':' + (await x.ready)[1];
  }
  const sess = start(sessBin, ['--config', cfg], display ? { DISPLAY: display } : {});
  // Up once it has told the daemon of its door.
  await eventually(() => fs.existsSync(path.join(cfg, 'sess.sock')), 'the session server');
  await eventually(() => fs.existsSync(path.join(cfg, 'sess.log')) &&
                   fs.readFileSync(path.join(cfg, 'sess.log'), 'utf8').includes('register: told the daemon'),
                   'the session server to register');

  const transport = new StdioClientTransport({
    command: vantrel, args: ['mcp', '--config', cfg, '--channel'], env, cwd: work, stderr: 'pipe',
  });
  client = new Client({ name: 'vantrel-test', version: '1.0.0' });
  const notes = [];
  client.fallbackNotificationHandler = async (n) => { notes.push(n); };
  await client.connect(transport);

  // A command's exit code, both blocks, and its 0xFF byte as U+FFFD.
  const ran = await client.callTool({ name: 'vantrel_exec', arguments: {
    device: 'nas', command: "printf 'a\\377b'; echo line >&2; exit 3" } });
  assert.equal(ran.isError, undefined, text(ran));
  assert.match(text(ran), /^exit: 3  \(\d+ ms on nas, [^)]*\)\n--- stdout ---\na\uFFFDb\n--- stderr ---\nline\n$/);

  // A detached job: started at once, and its end comes back as a letter to this mailbox.
  const out = path.join(tmp, 'job.out');
  const started = await client.callTool({ name: 'vantrel_exec', arguments: {
    device: 'nas', command: 'echo done', detach: true, stdout: out, notify: true } });
  assert.match(text(started), /^started on nas \(.*\): pid \d+\nstdout: /, text(started));
  assert.match(text(started), /A letter will come to this session's mailbox when it ends\.\n/);
  await eventually(() => notes.length > 0, 'the letter of the job');
  assert.equal(notes[0].method, 'notifications/claude/channel');
  assert.deepEqual(notes[0].params.meta, { from_box: 'vantrel-job', from_device: 'nas' });
  assert.match(notes[0].params.content, /exit/);
  assert.equal(fs.readFileSync(out, 'utf8'), 'done\n');

  if (display) {
    // A capture's picture decodes at the size its text states.
    const shot = await client.callTool({ name: 'vantrel_screen', arguments: { device: 'nas' } });
    assert.equal(shot.isError, undefined, text(shot));
    const m = text(shot).match(/^the whole screen of nas: (\d+)x(\d+) picture/);
    assert.ok(m, text(shot));
    const image = shot.content.find((c) => c.type === 'image');
    assert.equal(image.mimeType, 'image/png');
    const png = Buffer.from(image.data, 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), Number(m[1]));
    assert.equal(png.readUInt32BE(20), Number(m[2]));
    const wins = await client.callTool({ name: 'vantrel_screen', arguments: { device: 'nas', op: 'windows' } });
    assert.match(text(wins), /^windows on nas, top first \(\d+ ms\)\./, text(wins));
  } else {
    console.log('note: no Xvfb here, so the capture was not tried');
  }
  console.log('ok');
} finally {
  if (client) await client.close();
  for (const c of children.reverse()) c.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 200));
  fs.rmSync(tmp, { recursive: true, force: true });
}
