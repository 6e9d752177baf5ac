// The terminal view drawing real grids in headless Chromium: sizes from measured cells, spans as
// boxes of their cell count whatever the font, clipped fallback glyphs, painted blocks, the drawn
// caret, the selection's rows, no redraw for an unchanged frame, and pointer to cell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.mjs';

const why = H.missing();
const SHOTS = process.env.VANTREL_SHOTS || path.join(process.cwd(), 'shots');
let srv;
let browser;
let page;
before(async () => {
  if (why) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  srv = await H.serve([path.join(H.ROOT, 'tests/gui/page/term_fixture')]);
  browser = await H.launch();
  page = await browser.newPage({ viewport: { width: 900, height: 400 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(srv.base + 'term_page.html');
  await page.waitForFunction(() => window.termReady);
  assert.deepEqual(problems, []);
});
after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.close();
});

const opt = { skip: why || false };

test('sizes: a hidden area is unknown, a shown one fills its rows exactly', opt, async () => {
  const r = await page.evaluate(() => {
    const hid = T.gridFit(document.getElementById('hid'));
    const el = document.getElementById('t');
    const m = T.gridMetrics(el);
    return { hid, fit: T.gridFit(el), m };
  });
  assert.equal(r.hid.known, false);
  assert.deepEqual([r.hid.cols, r.hid.rows], [1, 1]);
  assert.equal(r.fit.known, true);
  assert.ok(r.m.cw > 0);
  assert.equal(r.fit.cols, Math.floor(800 / r.m.cw));
  // 205 px at 20 px a row: 10 rows, each 20.5 px so that none is cut.
  assert.equal(r.fit.rows, 10);
  assert.equal(r.m.ch, 20.5);
});

test('spans are boxes of their cells: wide text, fallback glyphs and blocks keep the grid', opt, async () => {
  const r = await page.evaluate(() => {
    const el = document.getElementById('t');
    const cw = T.gridMetrics(el).cw;
    const ko = '가'.repeat(30);
    const f = {
      c: 80, r: 3, b: 0, g: 1, x: 3, y: 2, v: true,
      l: [
        { s: [{ t: ko, w: 60, d: true }, { t: 'abcdefghijklmnopqrst', w: 20 }] },
        { s: [{ t: 'ok ✓ next', w: 9 }, { t: 'X', w: 1, f: '#ff0000' }] },
        { s: [{ t: '█▒─┼● end', w: 9 }, { t: 'tail', w: 4, a: 32 }] },
      ],
    };
    T.drawGrid(el, f);
    const rows = [...el.querySelectorAll('.grow')];
    const right = (row) => {
      const s = row.children;
      return s[s.length - 1].getBoundingClientRect().right - s[0].getBoundingClientRect().left;
    };
    const x = (row, i) => row.children[i].getBoundingClientRect().left - rows[0].getBoundingClientRect().left;
    const cage = rows[1].querySelector('.cage');
    return {
      cw,
      w0: right(rows[0]),
      w1: right(rows[1]),
      xAfterCheck: x(rows[1], [...rows[1].children].indexOf(cage) + 1),
      cageW: cage.getBoundingClientRect().width,
      cageText: cage.textContent,
      cageOverflow: getComputedStyle(cage).overflow,
      blocks: [...rows[2].children].slice(0, 5).map((s) => s.style.background.includes('gradient')),
      rowBoxes: rows.map((r) => r.getBoundingClientRect().height),
      last: el.querySelector('.gwrap').lastElementChild.className,
    };
  });
  const near = (a, b) => Math.abs(a - b) < 0.6;
  assert.ok(near(r.w0, 80 * r.cw), `30 Hangul and 20 letters span 80 cells: ${r.w0} vs ${80 * r.cw}`);
  assert.ok(near(r.w1, 10 * r.cw));
  assert.equal(r.cageText, '✓');
  assert.equal(r.cageOverflow, 'hidden');
  assert.ok(near(r.cageW, r.cw));
  assert.ok(near(r.xAfterCheck, 4 * r.cw), 'the cell after a symbol outside ASCII stays in place');
  assert.deepEqual(r.blocks, [true, true, true, true, true]);
  assert.deepEqual(r.rowBoxes, [20.5, 20.5, 20.5]);
  assert.equal(r.last, 'gcur');
});

test('blocks: a run of one block over the same block below is one box, and painted cells show no seam', opt, async () => {
  const r = await page.evaluate(() => {
    const el = document.getElementById('t');
    const red = { f: '#ff0000' };
    const one = (t) => ({ t, w: 1, ...red });
    const f = {
      c: 80, r: 4, b: 0, g: 1, x: 0, y: 3, v: true,
      l: [
        // One span of six full blocks over a row of the same: one box, grown one pixel down.
        { s: [{ t: '██████', w: 6, ...red }] },
        // Six one-cell spans: six boxes, each grown one pixel right into the next.
        { s: ['█', '█', '█', '█', '█', '█'].map(one) },
        // Half blocks are not stretched; a run over differing blocks below is cut.
        { s: [{ t: '▌▌██ ', w: 5, ...red }] },
        { s: [{ t: '  █▀', w: 4, ...red }] },
      ],
    };
    T.drawGrid(el, f);
    const rows = [...el.querySelectorAll('.grow')];
    const boxes = (row) => [...row.children].map((s) => ({ w: s.getBoundingClientRect().width, h: s.getBoundingClientRect().height, t: s.textContent.length }));
    const a = rows[0].getBoundingClientRect();
    const b = rows[1].children[5].getBoundingClientRect();
    return { cw: T.gridMetrics(el).cw, ch: T.gridMetrics(el).ch, r0: boxes(rows[0]), r1: boxes(rows[1]), r2: boxes(rows[2]),
      area: { x: a.left, y: a.top, width: b.right - a.left, height: b.top + b.height - a.top } };
  });
  const near = (x, y) => Math.abs(x - y) < 0.05;
  assert.equal(r.r0.length, 1, 'six blocks in one box');
  assert.ok(near(r.r0[0].w, 6 * r.cw) && near(r.r0[0].h, r.ch + 1), JSON.stringify(r.r0));
  assert.equal(r.r1.length, 6);
  assert.ok(r.r1.slice(0, 5).every((x) => near(x.w, r.cw + 1)), 'each grows into its right neighbour');
  assert.ok(near(r.r1[5].w, r.cw), 'the last has no neighbour to grow into');
  assert.equal(r.r2.length, 5, 'half blocks each in their own box, the run of two cut where the row below changes');
  // The pixels inside the painted area: all red, no lighter line between cells or rows.
  const png = await page.screenshot({ clip: r.area });
  const bad = await page.evaluate(async ([b64, w, h]) => {
    const img = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0))], { type: 'image/png' }));
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, img.width, img.height).data;
    let n = 0;
    for (let y = 1; y < Math.floor(h) - 1; y++) {
      for (let x = 1; x < Math.floor(w) - 1; x++) {
        const i = (y * img.width + x) * 4;
        if (!(d[i] === 255 && d[i + 1] === 0 && d[i + 2] === 0)) n++;
      }
    }
    return n;
  }, [png.toString('base64'), r.area.width, r.area.height]);
  assert.equal(bad, 0, 'pixels not painted red inside the blocks');
});

test('a hidden cursor: the program\'s drawn caret is used, the box stays present but hidden', opt, async () => {
  const r = await page.evaluate(() => {
    const el = document.getElementById('t');
    const cw = T.gridMetrics(el).cw;
    const f = {
      c: 20, r: 2, b: 0, g: 1, x: 0, y: 0, v: false,
      l: [{ s: [{ t: 'old', w: 3, a: 32 }] }, { s: [{ t: '> hi', w: 4 }, { t: ' ', w: 1, a: 32 }] }],
    };
    T.drawGrid(el, f);
    const cur = el.querySelector('.gcur');
    const row1 = el.querySelectorAll('.grow')[1];
    return { cls: cur.className, left: parseFloat(cur.style.left) / cw, top: parseFloat(cur.style.top), rowTop: row1.offsetTop,
      fake: el.querySelectorAll('.gfake').length };
  });
  assert.equal(r.cls, 'gcur ghid');
  assert.equal(Math.round(r.left), 4);
  assert.equal(r.top, r.rowTop);
  assert.equal(r.fake, 1);
});

test('selection: pointer to cell, selected rows drawn, copy text, and no redraw of an unchanged frame', opt, async () => {
  const r = await page.evaluate(() => {
    const el = document.getElementById('t');
    const cw = T.gridMetrics(el).cw;
    const f = { c: 10, r: 3, b: 100, g: 1, x: 0, y: 2, v: true,
      l: [{ s: [{ t: 'one two   ', w: 10 }] }, { s: [{ t: 'three     ', w: 10 }] }, { s: [{ t: '$', w: 1 }] }] };
    T.drawGrid(el, f);
    const wrap = el.querySelector('.gwrap').getBoundingClientRect();
    const rows = el.querySelectorAll('.grow');
    const at = (col, row, dx = 0.2) => T.gridCellAt(el, wrap.left + (col + dx) * cw, wrap.top + rows[row].offsetTop + 3, f);
    const a = at(4, 0);
    const b = at(10, 1);
    const below = T.gridCellAt(el, wrap.left + 2, wrap.top + 2000, f);
    const wrapBefore = el.querySelector('.gwrap');
    const same = T.drawGrid(el, f);
    T.gridSelSet('d:1', a);
    T.gridSelExtend(b);
    const redrawn = T.drawGrid(el, f);
    const out = {
      a, b, below, same, redrawn, kept: wrapBefore !== el.querySelector('.gwrap'),
      text: T.gridSelText(f, T.gridSelRange('d:1')),
      other: T.gridSelRange('d:2'),
      selrows: [...el.querySelectorAll('.grow')].map((r) => r.classList.contains('selrow')),
      sel: [...el.querySelectorAll('.gsp.sel')].map((s) => s.textContent).join('|'),
    };
    T.gridSelClear();
    return out;
  });
  assert.deepEqual(r.a, { r: 100, c: 4, fc: 4 });
  assert.equal(r.b.r, 101);
  assert.equal(r.below.r, 102, 'below the grid is its last row');
  assert.equal(r.same, false, 'an unchanged frame leaves the grid alone');
  assert.equal(r.redrawn, true);
  assert.equal(r.kept, true);
  assert.equal(r.text, 'two\nthree');
  assert.equal(r.other, null, 'other panes have no selection');
  assert.deepEqual(r.selrows, [true, true, false]);
  assert.equal(r.sel, 'two   |three     ');
  await page.screenshot({ path: path.join(SHOTS, 'term-grid.png') });
});
