// The overlay's ink page in headless Chromium with a stand-in for the web view's message channel:
// its messages (ready, marks, clip, esc) as the app window would receive them, for strokes drawn,
// clicks that leave nothing, the eraser, a choice too small and one that counts, the tool turned
// off with its marks kept, and a transparent page; a screenshot is written for a person.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.mjs';

const why = H.missing();
const SHOTS = process.env.VANTREL_SHOTS || path.join(process.cwd(), 'shots');

let srv;
let browser;
before(async () => {
  if (why) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  srv = await H.serve();
  browser = await H.launch();
});
after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.close();
});

const channel = `(() => {
  window.__msgs = [];
  Object.defineProperty(window, 'external', {
    value: { invoke: (s) => window.__msgs.push(JSON.parse(s)) }, configurable: true,
  });
})();`;

async function open() {
  const page = await browser.newPage({ viewport: { width: 800, height: 500 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/favicon/.test(m.location().url || '')) problems.push('console: ' + m.text());
  });
  await page.addInitScript(channel);
  await page.goto(srv.base + 'o.html');
  await page.waitForFunction(() => window.__msgs.some((m) => m.ink === 'ready'));
  return { page, problems };
}

// The messages after the first `from`, and the count so far.
async function msgs(page, from = 0) {
  return (await page.evaluate(() => window.__msgs)).slice(from);
}

async function drag(page, a, b, steps = 5) {
  await page.mouse.move(a[0], a[1]);
  await page.mouse.down();
  await page.mouse.move(b[0], b[1], { steps });
  await page.mouse.up();
}

const live = (page) => page.evaluate(() => document.getElementById('inkO').className);

test('the ink page reports marks, choices and Escape to the app window', { skip: why || false }, async () => {
  const { page, problems } = await open();
  assert.equal(await page.title(), 'vantrel overlay');
  assert.deepEqual(await msgs(page), [{ ink: 'ready' }]);
  const bg = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor,
    getComputedStyle(document.body).backgroundColor]);
  assert.deepEqual(bg, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  // No tool: the canvas lets the pointer through.
  assert.equal(await live(page), 'inkc');

  await page.evaluate(() => window.__vlInkTool('pen'));
  assert.equal(await live(page), 'inkc live');
  await page.mouse.click(300, 300);
  assert.deepEqual(await msgs(page, 1), [], 'a click with the pen leaves no mark');
  await drag(page, [100, 100], [250, 140]);
  await drag(page, [100, 300], [250, 320]);
  assert.deepEqual(await msgs(page, 1), [{ ink: 'marks', n: 1 }, { ink: 'marks', n: 2 }]);
  fs.writeFileSync(path.join(SHOTS, 'ink-overlay-page.png'), await page.screenshot({ omitBackground: true }));
  // A painted pixel on the first stroke, in the stroke colour.
  const px = await page.evaluate(() => [...document.getElementById('inkO').getContext('2d').getImageData(175, 120, 1, 1).data]);
  assert.deepEqual(px, [0xe0, 0x60, 0x3a, 255]);

  await page.evaluate(() => window.__vlInkTool('eraser'));
  assert.equal(await live(page), 'inkc live erase');
  await page.mouse.click(175, 124);
  assert.deepEqual(await msgs(page, 3), [{ ink: 'marks', n: 1 }], 'the whole stroke goes');
  await page.mouse.click(175, 310);
  assert.deepEqual(await msgs(page, 4), [{ ink: 'marks', n: 0 }]);
  assert.equal(await live(page), 'inkc', 'erasing the last stroke turns the eraser off');

  await page.evaluate(() => window.__vlInkTool('pen'));
  await drag(page, [400, 50], [450, 80]);
  await page.evaluate(() => window.__vlInkTool('select'));
  await drag(page, [10, 10], [13, 20]);
  assert.equal(await live(page), 'inkc', 'a 3 x 10 drag turns select off');
  assert.deepEqual(await msgs(page, 6), []);
  await page.evaluate(() => window.__vlInkTool('select'));
  await drag(page, [40, 60], [140, 110]);
  await page.waitForFunction(() => window.__msgs.some((m) => m.ink === 'clip'));
  await new Promise((ok) => setTimeout(ok, 250));
  assert.deepEqual(await msgs(page, 6), [{ ink: 'clip', x: 40, y: 60, w: 100, h: 50, cw: 800 }], 'sent once');

  // The tool turned off keeps the marks; clearing drops them.
  await page.evaluate(() => window.__vlInkTool(''));
  assert.equal(await live(page), 'inkc');
  assert.deepEqual(await msgs(page, 7), []);
  await page.evaluate(() => window.__vlInkClear());
  assert.deepEqual(await msgs(page, 7), [{ ink: 'marks', n: 0 }]);

  await page.keyboard.press('Escape');
  assert.deepEqual(await msgs(page, 8), [{ ink: 'esc' }]);
  assert.deepEqual(problems, []);
  await page.close();
});
