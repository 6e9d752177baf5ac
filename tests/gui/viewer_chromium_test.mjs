// The viewer page in headless Chromium with a stand-in bridge: Markdown headings, tables and
// their status marks, links relative to the file with the way back, a hostile Markdown file that
// shows text and runs nothing, pictures, stepping through a pane and zoom.
//
//   VIEWER_LIB=<folder holding marked.js and purify.js> node --test viewer_chromium_test.mjs
//
// Skips, saying why, where playwright-core, Chromium or the libraries are missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '../../web');
const lib = process.env.VIEWER_LIB || '';

const files = {
  '/d/README.md': '# Title\n\nSee [the other](../up.md), [a pic](pics/a.png), ' +
    '[away](https://example.com/x) and [here](#top).\n\n' +
    '| what | state |\n|---|---|\n| build ✅ done | ⚠ warn |\n\n' +
    '**굵게**는 and *기울임*이 stay, `a/b.c_d` breaks, ![alt text](p.png)\n',
  '/up.md': '## Up\n\nBack down: [readme](d/README.md)\n',
  '/d/evil.md': '<script>window.pwned = 1</script>\n\n<img src=x onerror="window.pwned=2">\n\n' +
    '[click](javascript:window.pwned=3) <a href="javascript:window.pwned=4">raw</a>\n\n' +
    '<iframe src="javascript:window.pwned=5"></iframe>\n',
};
// A 40×20 PNG, red.
const png = 'iVBORw0KGgoAAAANSUhEUgAAACgAAAAUCAIAAABwJOjsAAAAKElEQVR4nO3NMQEAAAjDsIF/zyBjRyqgTdvJ' +
  'ZfrBYrFYLBaLxWKx+N8DrTMBJ2gb2BYAAAAASUVORK5CYII=';

const page = `<!doctype html><meta charset="utf-8">
<style>.vimgbox{overflow:auto;width:200px;height:100px}.vimg{max-width:100%}</style>
<div id="viewer" hidden></div>
<script type="module">
import { createViewer } from '/web/viewer.js';
const FILES = ${JSON.stringify(files).replace(/</g, '\\u003c')};
const enc = (s) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
window.calls = [];
window.logs = [];
const call = async (method, params) => {
  window.calls.push([method, ...params]);
  if (method === 'app.log') { window.logs.push(params[0]); return null; }
  const p = params[1];
  if (p.endsWith('.png')) return { mime: 'image/png', size: 1, data: '${png}' };
  if (!(p in FILES)) throw new Error('없는 파일: ' + p);
  return { mime: 'text/plain; charset=utf-8', size: FILES[p].length, data: enc(FILES[p]) };
};
const libs = Promise.all([import('/lib/marked.js'), import('/lib/purify.js')])
  .then(([m, p]) => ({ Marked: m.Marked, DOMPurify: p.default }));
window.cursor = [];
window.viewer = createViewer({ root: document.getElementById('viewer'), call, libs,
  cursor: (side, name) => window.cursor.push(side + ':' + name) });
document.addEventListener('keydown', (ev) => { if (window.viewer.key(ev)) ev.preventDefault(); });
window.ready = true;
</script>`;

let server;
let browser;
let base;
let skip = '';

before(async () => {
  const require = createRequire(path.resolve(here, '../node/package.json'));
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    skip = 'playwright-core is not installed in tests/node (run scripts/setup)';
    return;
  }
  if (!fs.existsSync(path.join(lib, 'marked.js'))) {
    skip = 'the pages\' libraries are not built (VIEWER_LIB=' + lib + ')';
    return;
  }
  server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let file = null;
    if (url.pathname.startsWith('/web/')) file = path.join(web, url.pathname.slice(5));
    if (url.pathname.startsWith('/lib/')) file = path.join(lib, url.pathname.slice(5));
    if (url.pathname === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(page);
      return;
    }
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/javascript' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${server.address().port}/`;
  try {
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  } catch (e) {
    skip = 'chromium does not start: ' + String(e.message).split('\n')[0];
  }
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

async function fresh(t) {
  if (skip) {
    t.skip(skip);
    return null;
  }
  const p = await browser.newPage();
  const outside = [];
  p.on('request', (r) => { if (!r.url().startsWith(base) && !r.url().startsWith('data:')) outside.push(r.url()); });
  p.setDefaultTimeout(10000);
  const errors = [];
  p.on('pageerror', (e) => errors.push(String(e)));
  await p.goto(base);
  await p.waitForFunction(() => window.ready === true).catch((e) => {
    throw new Error(e.message + ' ' + errors.join('; '));
  });
  p.outside = outside;
  return p;
}

const openMd = (p, path) => p.evaluate(async (path) => {
  window.viewer.open({ kind: 'text', name: path.split('/').pop(), dev: 'dev-nas', path });
  await window.viewer.ready();
}, path);

test('Markdown: headings, tables in their own boxes, marks broken, the rules of emphasis', async (t) => {
  const p = await fresh(t);
  if (!p) return;
  await openMd(p, '/d/README.md');
  await p.waitForSelector('#viewer .vtext.md h1');
  const got = await p.evaluate(() => {
    const box = document.querySelector('#viewer .vtext');
    const cells = [...box.querySelectorAll('td')].map((td) => td.innerHTML);
    return {
      h1: box.querySelector('h1').textContent,
      wrapped: box.querySelector('table').parentElement.className,
      cells,
      strong: box.querySelector('strong') && box.querySelector('strong').textContent,
      em: box.querySelector('em') && box.querySelector('em').textContent,
      code: box.querySelector('code').innerHTML,
      text: box.textContent,
      header: document.querySelector('#viewer .vhead').textContent,
    };
  });
  assert.equal(got.h1, 'Title');
  assert.equal(got.wrapped, 'md-table');
  assert.equal(got.cells[0], 'build <br>✅ done');
  assert.equal(got.cells[1], '⚠ warn');
  assert.equal(got.strong, '굵게');
  assert.equal(got.em, '기울임');
  assert.equal(got.code, 'a/<wbr>b.<wbr>c_<wbr>d');
  assert.ok(got.text.includes('[그림: alt text]'), got.text);
  assert.ok(got.header.includes('텍스트') && got.header.includes('원문 (Ctrl+U)'), got.header);
  // The source toggle shows the text as it is.
  await p.keyboard.press('Control+u');
  await p.waitForSelector('#viewer .vtext:not(.md)');
  await p.waitForFunction(() => document.querySelector('#viewer .vtext').textContent.startsWith('# Title'));
  assert.deepEqual(p.outside, []);
  await p.close();
});

test('Markdown links open files of the same device and the back button returns', async (t) => {
  const p = await fresh(t);
  if (!p) return;
  await openMd(p, '/d/README.md');
  await p.waitForSelector('#viewer .vtext.md h1');
  // A link with a scheme is not opened: a notice names it, and it is logged.
  await p.click('#viewer a[href^="https:"]');
  await p.waitForFunction(() => window.logs.some((l) => l.includes('https://example.com/x')));
  // An anchor of the same document does nothing.
  await p.click('#viewer a[href="#top"]');
  assert.equal(await p.evaluate(() => window.viewer.item().path), '/d/README.md');
  await p.click('#viewer a[href="../up.md"]');
  await p.waitForSelector('#viewer .vtext.md h2');
  const item = await p.evaluate(() => window.viewer.item());
  assert.equal(item.path, '/up.md');
  assert.equal(item.dev, 'dev-nas');
  assert.equal(await p.textContent('#viewer .vback'), '← README.md');
  await p.click('#viewer .vback');
  await p.waitForSelector('#viewer .vtext.md h1');
  assert.equal(await p.evaluate(() => window.viewer.item().path), '/d/README.md');
  assert.equal(await p.$('#viewer .vback'), null);
  // A picture link opens in the viewer as a picture.
  await p.click('#viewer a[href="pics/a.png"]');
  await p.waitForSelector('#viewer img.vimg:not([hidden])');
  assert.equal(await p.evaluate(() => window.viewer.item().path), '/d/pics/a.png');
  await p.close();
});

test('a hostile Markdown file shows text and runs nothing', async (t) => {
  const p = await fresh(t);
  if (!p) return;
  await openMd(p, '/d/evil.md');
  await p.waitForFunction(() => document.querySelector('#viewer .vtext').textContent.includes('script'));
  const links = await p.$$('#viewer .vtext a');
  for (const a of links) await a.click();
  await p.waitForTimeout(300);
  const got = await p.evaluate(() => {
    const box = document.querySelector('#viewer .vtext');
    const withHandlers = [...box.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on')));
    return {
      pwned: window.pwned,
      scripts: box.querySelectorAll('script, iframe, img').length,
      handlers: withHandlers.length,
      js: [...box.querySelectorAll('a')].filter((a) => /^javascript:/i.test(a.getAttribute('href') || '')).length,
      text: box.textContent,
      path: window.viewer.item().path,
    };
  });
  assert.equal(got.pwned, undefined);
  assert.equal(got.scripts, 0);
  assert.equal(got.handlers, 0);
  assert.equal(got.js, 0);
  assert.ok(got.text.includes('<script>window.pwned = 1</script>'), got.text);
  assert.equal(got.path, '/d/evil.md');
  await p.close();
});

test('stepping through the pane, and zoom between fit and eight times', async (t) => {
  const p = await fresh(t);
  if (!p) return;
  await p.evaluate(() => {
    const entries = [{ name: 'sub', dir: true }, { name: 'a.png' }, { name: 'x.zip' },
      { name: 'b.png' }, { name: 'README.md' }];
    window.viewer.open({ kind: 'image', name: 'a.png', dev: 'local', path: '/d/a.png', side: 'L' },
      { entries, dir: '/d' });
  });
  await p.waitForSelector('#viewer img.vimg:not([hidden])');
  assert.equal(await p.textContent('#viewer .vpos'), '1 / 3');
  await p.keyboard.press('ArrowLeft');
  assert.equal(await p.evaluate(() => window.viewer.item().name), 'a.png');
  await p.keyboard.press('ArrowRight');
  await p.waitForFunction(() => window.viewer.item().name === 'b.png');
  assert.equal(await p.textContent('#viewer .vpos'), '2 / 3');
  await p.keyboard.press('ArrowRight');
  await p.waitForFunction(() => window.viewer.item().name === 'README.md');
  await p.waitForSelector('#viewer .vtext.md h1');
  assert.equal(await p.evaluate(() => window.viewer.item().path), '/d/README.md');
  await p.keyboard.press('ArrowRight');
  assert.equal(await p.evaluate(() => window.viewer.item().name), 'README.md');
  assert.deepEqual(await p.evaluate(() => window.cursor), ['L:b.png', 'L:README.md']);
  await p.keyboard.press('ArrowLeft');
  await p.waitForSelector('#viewer img.vimg:not([hidden])');
  await p.waitForTimeout(100);

  const width = () => p.evaluate(() => document.querySelector('#viewer .vimg').getBoundingClientRect().width);
  const fit = await width();
  assert.ok(fit > 0);
  await p.keyboard.press('Control+=');
  assert.equal(await p.evaluate(() => window.viewer.zoom()), 1.25);
  assert.ok(Math.abs(await width() - fit * 1.25) < 1);
  for (let i = 0; i < 15; i++) await p.keyboard.press('Control+=');
  assert.equal(await p.evaluate(() => window.viewer.zoom()), 8);
  await p.keyboard.press('Control+-');
  assert.equal(await p.evaluate(() => window.viewer.zoom()), 6.4);
  await p.keyboard.press('Control+0');
  assert.equal(await p.evaluate(() => window.viewer.zoom()), 1);
  for (let i = 0; i < 3; i++) await p.keyboard.press('Control+-');
  assert.equal(await p.evaluate(() => window.viewer.zoom()), 1);
  // Ctrl and the wheel over the picture.
  const box = await p.$('#viewer .vimgbox');
  const r = await box.boundingBox();
  await p.mouse.move(r.x + 10, r.y + 10);
  await p.keyboard.down('Control');
  await p.mouse.wheel(0, -100);
  await p.keyboard.up('Control');
  await p.waitForFunction(() => window.viewer.zoom() === 1.25);
  // Escape closes; the viewer takes no keys afterwards.
  await p.keyboard.press('Escape');
  assert.equal(await p.evaluate(() => window.viewer.shown()), false);
  assert.equal(await p.evaluate(() => document.getElementById('viewer').hidden), true);
  await p.close();
});

test('a failed read shows its sentence where the note was', async (t) => {
  const p = await fresh(t);
  if (!p) return;
  await openMd(p, '/d/missing.md');
  await p.waitForFunction(() => document.querySelector('#viewer .vnote').textContent.includes('없는 파일'));
  await p.close();
});

test('the web kind: the prompt, then an address gives the placeholder and fetches nothing', async (t) => {
  const p = await fresh(t);
  if (!p) return;
  await p.evaluate(() => window.viewer.open({ kind: 'web', name: '웹', dev: 'nas' }));
  assert.ok((await p.textContent('#viewer .vweb')).includes('주소를 입력하세요'));
  await p.fill('#viewer .vaddr', 'http://localhost:3000/');
  // Arrows while typing in the address field stay there.
  await p.press('#viewer .vaddr', 'ArrowLeft');
  assert.equal(await p.evaluate(() => window.viewer.shown()), true);
  await p.press('#viewer .vaddr', 'Enter');
  await p.waitForSelector('#viewer .vcards', { state: 'attached' });
  assert.equal(await p.textContent('#viewer .vdev'), 'nas 의 localhost');
  assert.equal(await p.inputValue('#viewer .vaddr'), 'http://localhost:3000/');
  assert.ok(!(await p.evaluate(() => window.calls.some((c) => c[0] === 'fs.view'))));
  assert.deepEqual(p.outside, []);
  await p.close();
});
