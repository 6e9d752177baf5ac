// What the page tests and the page bench share: the pages of web/ (and the libraries the build
// installed beside them) served on a loopback port with the app window's own policy header,
// headless Chromium through playwright-core, and a stand-in for the program's bridge that
// answers from a table, records every call and lets the test push events.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
export const WEB = path.join(ROOT, 'web');

// The policy header exactly as the app window sends it, read from its source.
export function appPolicy() {
  const h = fs.readFileSync(path.join(ROOT, 'internal/gui/assets.h'), 'utf8');
  const m = h.match(/kContentSecurityPolicy =([\s\S]*?);\n/);
  return [...m[1].matchAll(/"([^"]*)"/g)].map((x) => x[1]).join('');
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// Serves web/ and the extra folders; answers {base, close()}.
export function serve(extra = []) {
  const policy = appPolicy();
  const dirs = [WEB, ...extra];
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'z.html';
    const headers = { 'Cache-Control': 'no-store', 'Content-Security-Policy': policy };
    if (name.split('/').some((p) => p === '..' || p === '')) {
      res.writeHead(404, headers).end();
      return;
    }
    for (const d of dirs) {
      const f = path.join(d, name);
      if (fs.existsSync(f) && fs.statSync(f).isFile()) {
        res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(f)] || 'application/octet-stream' });
        res.end(fs.readFileSync(f));
        return;
      }
    }
    res.writeHead(404, headers).end('missing: ' + name);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    base: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((done) => server.close(done)),
  })));
}

// Why the browser tests cannot run here, or ''.
export function missing() {
  if (!fs.existsSync(process.env.CHROMIUM || '/usr/bin/chromium')) return 'chromium is not installed (run scripts/setup)';
  if (!fs.existsSync(path.join(ROOT, 'tests/node/node_modules/playwright-core'))) {
    return 'playwright-core is not installed in tests/node (run scripts/setup)';
  }
  return '';
}

export async function launch() {
  const require = createRequire(path.join(ROOT, 'tests/node/package.json'));
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--lang=ko'],
  });
}

// The stand-in bridge, installed before the page's scripts run. `answers` maps a method to its
// answer: a value, {reject: text}, or {hold: true} (the call waits until the test settles it).
// Calls are recorded in window.__calls; the test answers held calls with __settle(i, value,
// rejectText).
export function standIn(answers) {
  return `(() => {
    const answers = ${JSON.stringify(answers)};
    window.__calls = [];
    window.__held = [];
    window.__alerts = 0;
    window.alert = () => { window.__alerts++; };
    window.vantrelBridge = true;
    window.__answers = answers;
    window.vantrel = (method, ...args) => {
      window.__calls.push([method, ...args]);
      const table = window.__answers;
      let a = Object.prototype.hasOwnProperty.call(table, method) ? table[method] : null;
      if (Array.isArray(a) && a.length && a[0] && a[0].seq) a = a.length > 1 ? a.shift() : a[0];
      if (a && a.hold) return new Promise((ok, no) => window.__held.push({ method, ok, no }));
      if (a && a.reject) return Promise.reject(new Error(a.reject));
      if (a && a.seq) a = a.value;
      return Promise.resolve(a === undefined ? null : JSON.parse(JSON.stringify(a)));
    };
    window.__settle = (i, value, rejectText) => {
      const h = window.__held[i];
      if (rejectText) h.no(new Error(rejectText)); else h.ok(value);
    };
  })();`;
}

// The browser and the server a test file's cases share, started before them and stopped after
// (nothing is started when `why` says the browser tests cannot run): {srv, browser, shots}.
export function suite(why, before, after) {
  const s = { srv: null, browser: null, shots: process.env.VANTREL_SHOTS || path.join(process.cwd(), 'shots') };
  const lib = process.env.VANTREL_WEB_LIB || '';
  before(async () => {
    if (why) return;
    fs.mkdirSync(s.shots, { recursive: true });
    s.srv = await serve(lib ? [lib] : []);
    s.browser = await launch();
  });
  after(async () => {
    if (s.browser) await s.browser.close();
    if (s.srv) await s.srv.close();
  });
  return s;
}

// A page of the suite's server at `url` on the stand-in bridge answering from `table`; page
// errors, console errors and dialogs are gathered in page.problems. opt: viewport, clock (timers
// run only when the test moves the clock), init (a script run after the stand-in's).
export async function pageOn(s, url, table, opt = {}) {
  const page = await s.browser.newPage({ viewport: opt.viewport || { width: 1200, height: 760 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/favicon/.test(m.location().url || '')) problems.push('console: ' + m.text());
  });
  page.on('dialog', (d) => {
    problems.push('dialog: ' + d.message());
    d.dismiss();
  });
  if (opt.clock) {
    await page.clock.install({ time: new Date('2026-12-19T12:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-19T12:00:01Z'));
  }
  await page.addInitScript(standIn(table));
  if (opt.init) await page.addInitScript(opt.init);
  await page.goto(s.srv.base + url);
  page.problems = problems;
  return page;
}

// Polls fn every 25 ms until it answers something true, which it returns; past ms it throws
// with what was waited for.
export async function until(fn, what, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('waited for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}
