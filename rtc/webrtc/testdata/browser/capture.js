#!/usr/bin/env node
// Captures the browser's session descriptions kept in this folder: starts headless Chromium
// (Debian's chromium, on a throw-away profile) on page.html, drives it over the DevTools pipe,
// and writes each description as the JSON the browser made. Tests only read the results; run
// this by hand to renew them:   node capture.js [path-to-chromium]
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const chromium = process.argv[2] || '/usr/bin/chromium';
const here = __dirname;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-sdp-capture-'));

const browser = spawn(chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required', `--user-data-dir=${profile}`,
  '--remote-debugging-pipe', 'about:blank',
], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
const exited = new Promise((resolve) => browser.on('exit', resolve));
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

// DevTools messages on the pipe are JSON texts, each ended by a NUL byte.
let nextId = 1;
const waiting = new Map();
let pending = Buffer.alloc(0);
fromBrowser.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  let end;
  while ((end = pending.indexOf(0)) >= 0) {
    const message = JSON.parse(pending.subarray(0, end).toString('utf8'));
    pending = pending.subarray(end + 1);
    const w = message.id && waiting.get(message.id);
    if (!w) continue;
    waiting.delete(message.id);
    if (message.error) w.reject(new Error(JSON.stringify(message.error)));
    else w.resolve(message.result);
  }
});

function call(method, params = {}, sessionId) {
  const id = nextId++;
  toBrowser.write(JSON.stringify({ id, method, params, sessionId }) + '\0');
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}

async function evaluate(sessionId, expression) {
  const r = await call('Runtime.evaluate',
    { expression, awaitPromise: true, returnByValue: true }, sessionId);
  if (r.exceptionDetails) throw new Error(JSON.stringify(r.exceptionDetails));
  return r.result.value;
}

async function main() {
  const url = 'file://' + path.join(here, 'page.html');
  const { targetId } = await call('Target.createTarget', { url });
  const { sessionId } = await call('Target.attachToTarget', { targetId, flatten: true });
  for (let i = 0; i < 100; i++) {
    if (await evaluate(sessionId, 'typeof capture') === 'function') break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const files = await evaluate(sessionId, 'capture()');
  for (const [name, text] of Object.entries(files)) {
    fs.writeFileSync(path.join(here, name), text);
    console.log('wrote', name);
  }
}

// The profile goes once the browser has let go of it.
async function finish(err) {
  if (err) {
    console.error(err);
    process.exitCode = 1;
  }
  browser.kill();
  await exited;
  fs.rmSync(profile, { recursive: true, force: true });
}

main().then(() => finish(), finish);
