// The sessions view in headless Chromium on a stand-in bridge whose session servers (this PC's
// and the remote devices') are kept in the page: tabs and panes from the tree, splits, closing,
// "탭 연결…", the watch lists per device, sizes sent only on change, the saved layout (restored,
// saved after 400 ms on the page's paused clock, never in a second window), this PC's server
// dying and a remote link dropping.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.mjs';

const why = H.missing();
const state = (name) => JSON.parse(fs.readFileSync(new URL(`./states/${name}.json`, import.meta.url)));
const HOME = state('home');
const PLACES = state('places');
const S = H.suite(why, before, after);

// Session servers by device: {sessions: [{id, name, dir}], layout, seq}. Every sess.* call goes
// to the named device's server; frames carry the session id and the watched size in their text.
function servers(init) {
  return `(() => {
    const SRV = ${JSON.stringify(init)};
    window.__srv = SRV;
    const table = window.vantrel;
    const frame = (sid, cols, rows) => (SRV.tall
      ? { c: cols, r: SRV.tall, g: 1, x: 0, y: 0, v: false, b: 0,
        l: Array.from({ length: SRV.tall }, (_, i) => ({ s: [{ t: 'line ' + i, w: 8 }] })) }
      : { c: cols, r: 2, g: 1, x: 0, y: 1, v: true, b: 0,
        l: [{ s: [{ t: 'frame ' + sid + ' ' + cols + 'x' + rows, w: 20 }] }, { s: [{ t: '$', w: 1 }] }] });
    const snap = (sid, a, s) => ({ sid, i: { id: sid, name: s.name, dir: s.dir }, f: frame(sid, a.cols, a.rows) });
    window.vantrel = (method, ...args) => {
      if (!method.startsWith('sess.')) return table(method, ...args);
      window.__calls.push([method, ...args]);
      const dev = args[0];
      const srv = SRV[dev];
      if (!srv || srv.down) return Promise.reject(new Error('세션 서버와 끊겼습니다'));
      if (srv.hold && srv.hold.includes(method)) return new Promise((ok, no) => window.__held.push({ method, ok, no }));
      const find = (sid) => srv.sessions.find((s) => s.id === sid);
      switch (method) {
        case 'sess.list': return Promise.resolve(srv.sessions.map((s) => ({ ...s })));
        case 'sess.layout':
          if (args.length > 1) srv.layout = args[1];
          return Promise.resolve({ v: srv.layout || '' });
        case 'sess.open': {
          const s = { id: 's' + (++srv.seq), name: 'bash', dir: args[1].dir || '/home/me' };
          srv.sessions.push(s);
          return Promise.resolve({ ...s, cols: args[1].cols, rows: args[1].rows, alive: true });
        }
        case 'sess.watch': {
          srv.watch = args[1];
          return Promise.resolve(args[1].map((a) => snap(a.sid, a, find(a.sid) || { name: '?', dir: '' })));
        }
        case 'sess.close': {
          if (args[2] === true) return Promise.resolve({ closed: !!srv.idle });
          srv.sessions = srv.sessions.filter((s) => s.id !== args[1]);
          setTimeout(() => window.__vlEvent('sessGone', { sid: args[1] }, dev), 0);
          return Promise.resolve(null);
        }
        case 'sess.rename': find(args[1]).name = args[2]; return Promise.resolve(null);
        default: return Promise.resolve(null);
      }
    };
  })();`;
}

const LOCAL = (sessions, layout = '') => ({ sessions, layout, seq: 20 });

function open(query, srv, opt = {}) {
  return H.pageOn(S, 'z.html' + query, {
    'daemon.state': HOME, 'fs.places': PLACES, 'pins.get': {},
    'daemon.settings': { exit_device: HOME.exit_device, exit_on: HOME.exit_on, diag_record: false },
    ...(opt.answers || {}),
  }, { ...opt, init: servers(srv) });
}

const calls = (page, m) => page.evaluate((name) => window.__calls.filter((c) => c[0] === name), m);
const push = (page, name, payload, device) => page.evaluate(([n, p, d]) => window.__vlEvent(n, p, d), [name, payload, device]);
const until = H.until;
const shot = (page, name) => page.screenshot({ path: path.join(S.shots, name + '.png') });

// What the page shows: tab labels, the active tab's panes (key, width, height, the grid's text,
// the bar's address and note, the overlay).
const view = (page) => page.evaluate(() => ({
  tabs: Array.from(document.querySelectorAll('#tabs .stab')).map((e) => e.textContent.replace(/✕$/, '')),
  act: (document.querySelector('#tabs .stab.act') || { dataset: {} }).dataset.tab || '',
  panes: Array.from(document.querySelectorAll('#sessions .spane')).map((e) => {
    const r = e.getBoundingClientRect();
    const ov = e.querySelector('.pov');
    return {
      key: e.dataset.pane, w: Math.round(r.width), h: Math.round(r.height), act: e.classList.contains('act'),
      text: (e.querySelector('.term[data-pane] .gwrap') || { textContent: '' }).textContent,
      addr: e.querySelector('.paddr').textContent, note: e.querySelector('.pnote').textContent,
      where: e.querySelector('.pwhere').textContent,
      ov: ov.hidden ? '' : ov.textContent,
    };
  }),
  nested: document.querySelectorAll('#sessions .pbranch .pbranch').length,
}));
const treeRow = (page, text) => page.locator('#tree .trow.sess', { hasText: text });

test('tabs and panes: open from the tree, split twice into one row, close the middle, sizes sent on change', { skip: why || false }, async () => {
  const page = await open('?prod=c&mode=sess', { local: LOCAL([{ id: 's1', name: 'work', dir: '/home/me/src' }]) });
  await treeRow(page, 'work').click();
  await until(async () => (await view(page)).panes.some((p) => p.text.startsWith('frame s1')), 'the first frame');
  let v = await view(page);
  assert.deepEqual(v.tabs, ['1work']);
  assert.equal(v.panes.length, 1);
  assert.equal(v.panes[0].addr, '[1]');
  assert.equal(v.panes[0].where, 'desk:/home/me/src');
  // The tree shows the session's place.
  assert.match(await treeRow(page, 'work').textContent(), /^\[1\]work/);
  const w1 = (await calls(page, 'sess.watch')).at(-1);
  assert.equal(w1[1], 'local');
  assert.equal(w1[2].length, 1);
  assert.ok(w1[2][0].cols > 20 && w1[2][0].rows > 5, JSON.stringify(w1));
  // The watched size is not sent again as a resize.
  await page.waitForTimeout(300);
  assert.equal((await calls(page, 'sess.resize')).length, 0);
  assert.ok((await calls(page, 'app.log')).some((c) => /^fit tab=local:s1 /.test(c[1])));

  await page.keyboard.press('Control+Shift+Equal');
  await until(async () => (await view(page)).panes.length === 2, 'the first split');
  await page.keyboard.press('Control+Shift+Equal');
  await until(async () => (await view(page)).panes.length === 3, 'the second split');
  v = await view(page);
  assert.equal(v.nested, 0, 'one row, not a nested tree');
  assert.deepEqual(v.panes.map((p) => p.addr), ['[1:1]', '[1:2]', '[1:3]']);
  assert.ok(v.panes[2].act);
  const ws = v.panes.map((p) => p.w);
  assert.ok(Math.max(...ws) - Math.min(...ws) <= 2, 'three equal panes: ' + ws);
  // New sessions start in the active session's folder at the active pane's size.
  const opens = await calls(page, 'sess.open');
  assert.equal(opens.length, 2);
  assert.equal(opens[0][2].dir, '/home/me/src');
  await until(async () => (await view(page)).panes.every((p) => p.text.startsWith('frame ')), 'frames in all three');
  const w3 = (await calls(page, 'sess.watch')).at(-1);
  assert.deepEqual(w3[2].map((a) => a.sid), ['s1', 's21', 's22']);
  // The watch carried the new sizes, so nothing more is sent; the frames are at the new widths.
  await page.waitForTimeout(400);
  assert.equal((await calls(page, 'sess.resize')).length, 0);
  const cols = (await view(page)).panes.map((p) => Number(p.text.match(/ (\d+)x/)[1]));
  assert.ok(cols.every((c) => c < w1[2][0].cols / 2), 'frames at the new widths: ' + cols);
  // A narrower window: one resize per pane, then quiet.
  await page.setViewportSize({ width: 1000, height: 700 });
  await until(async () => (await calls(page, 'sess.resize')).length >= 3, 'resizes');
  await page.waitForTimeout(400);
  const rs = await calls(page, 'sess.resize');
  assert.deepEqual(rs.map((c) => c[2]).sort(), ['s1', 's21', 's22']);
  assert.ok(rs.every((c) => c[1] === 'local' && c[3] < cols[0] && c[5] === 0), JSON.stringify(rs));
  await page.setViewportSize({ width: 1200, height: 760 });
  await until(async () => (await calls(page, 'sess.resize')).length >= 6, 'resizes back');

  // Widen the first pane by keys, then close the middle one: the outer two keep their weights.
  await page.click('#sessions .spane[data-pane="local:s1"] .sbody');
  for (let i = 0; i < 8; i++) await page.keyboard.press('Alt+Shift+ArrowRight');
  v = await view(page);
  assert.ok(v.panes[0].w > v.panes[2].w + 40, 'the first pane grew: ' + v.panes.map((p) => p.w));
  const ratio = v.panes[0].w / v.panes[2].w;
  await page.click('#sessions .spane[data-pane="local:s21"] .sbody');
  await page.keyboard.press('Alt+ArrowLeft');
  assert.ok((await view(page)).panes[0].act, 'Alt+Left went to the pane on the left');
  await page.keyboard.press('Alt+ArrowRight');
  assert.ok((await view(page)).panes[1].act);
  await page.keyboard.press('Control+Shift+W');
  await until(async () => (await view(page)).panes.length === 2, 'the middle pane closed');
  v = await view(page);
  assert.deepEqual(v.panes.map((p) => p.key), ['local:s1', 'local:s22']);
  assert.ok(Math.abs(v.panes[0].w / v.panes[1].w - ratio) < 0.05, `${v.panes[0].w / v.panes[1].w} vs ${ratio}`);
  // Closing a pane does not end its session; the watch list drops it.
  assert.equal((await calls(page, 'sess.close')).length, 0);
  await until(async () => (await calls(page, 'sess.watch')).at(-1)[2].length === 2, 'the watch list of two');
  // A double-click on the splitter gives equal weights back.
  await page.dblclick('#sessions .psplit');
  v = await view(page);
  assert.ok(Math.abs(v.panes[0].w - v.panes[1].w) <= 2, 'equal again: ' + v.panes.map((p) => p.w));
  await shot(page, 'sessions-split');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('"탭 연결…": 2 makes a second tab, 3 names the next place, a pane taken closes an idle shell', { skip: why || false }, async () => {
  const page = await open('?prod=c&mode=sess', {
    local: { ...LOCAL([{ id: 's1', name: 'one', dir: '/a' }, { id: 's2', name: 'two', dir: '/b' }, { id: 's3', name: 'three', dir: '/c' }]), idle: true },
  });
  await treeRow(page, 'one').click();
  await until(async () => (await view(page)).tabs.length === 1, 'one tab');
  const attach = async (name, typed) => {
    await treeRow(page, name).click({ button: 'right' });
    await page.locator('.menu .mi', { hasText: '탭 연결' }).click();
    const input = page.locator('.ask input');
    await input.fill(typed);
    await input.press('Enter');
  };
  await attach('two', '3');
  await until(async () => (await page.textContent('#toast')).includes('다음 자리는 [2] 입니다'), 'the next place named');
  assert.equal((await view(page)).tabs.length, 1);
  await attach('two', '2');
  await until(async () => (await view(page)).tabs.length === 2, 'a second tab');
  let v = await view(page);
  assert.deepEqual(v.tabs, ['1one', '2two']);
  assert.equal(v.act, 'local:s2');
  await attach('two', 'x');
  await until(async () => (await page.textContent('#toast')).includes('자리는 1:2 처럼 칩니다'), 'a bad address refused');
  // Into tab 1 as its second pane: tab 2, left empty, closes.
  await attach('two', '1:2');
  await until(async () => (await view(page)).panes.length === 2, 'two panes in tab 1');
  v = await view(page);
  assert.deepEqual(v.tabs, ['1one']);
  assert.deepEqual(v.panes.map((p) => [p.key, p.addr]), [['local:s1', '[1:1]'], ['local:s2', '[1:2]']]);
  // A session only in the tree takes pane 1:1; the displaced shell is closed if idle.
  await attach('three', '1:1');
  await until(async () => (await calls(page, 'sess.close')).length === 1, 'the idle-only close');
  assert.deepEqual((await calls(page, 'sess.close'))[0], ['sess.close', 'local', 's1', true]);
  await until(async () => (await page.textContent('#toast')).includes('놀던 셸을 닫았습니다'), 'the idle note');
  v = await view(page);
  assert.deepEqual(v.panes.map((p) => p.key), ['local:s3', 'local:s2']);
  assert.deepEqual(v.tabs, ['1three']);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the layout: saved 400 ms after a change and only when it changed; restored by the next window; not in a second window', { skip: why || false }, async () => {
  const srv = { local: LOCAL([{ id: 's1', name: 'one', dir: '/a' }, { id: 's2', name: 'two', dir: '/b' }]) };
  const page = await open('?prod=c&mode=sess', srv, { clock: true });
  await page.clock.runFor(100);
  await treeRow(page, 'one').click();
  await page.clock.runFor(399);
  const saves = async () => (await calls(page, 'sess.layout')).filter((c) => c.length > 2);
  assert.equal((await saves()).length, 0, 'not before 400 ms');
  await page.clock.runFor(2);
  assert.equal((await saves()).length, 1);
  const saved = JSON.parse((await saves())[0][2]);
  assert.deepEqual(saved.tabs, ['local:s1']);
  // Redraws that change nothing save nothing.
  await page.mouse.move(300, 300);
  await page.clock.runFor(1000);
  assert.equal((await saves()).length, 1);
  await treeRow(page, 'two').click();
  // The server comes back before the new tab was saved: its layout is this window's own, so the
  // new tab stays.
  await push(page, 'sessLink', { up: true, again: true }, 'local');
  await until(async () => (await calls(page, 'sess.list')).length >= 2, 'the list read again');
  await page.clock.runFor(10);
  assert.deepEqual((await view(page)).tabs, ['1one', '2two']);
  await page.clock.runFor(401);
  assert.equal((await saves()).length, 2);
  const layout = (await saves())[1][2];
  assert.deepEqual(JSON.parse(layout).tabs, ['local:s1', 'local:s2']);
  assert.deepEqual(page.problems, []);
  await page.close();

  // The next window finds the same tabs, the second active.
  const again = await open('?prod=c', { local: LOCAL(srv.local.sessions, layout) });
  await again.keyboard.press('Control+Shift+M');
  await until(async () => (await view(again)).tabs.length === 2, 'the restored tabs');
  assert.equal((await view(again)).act, 'local:s2');
  await again.close();

  // A second window lists the sessions, neither reads nor writes the layout.
  const fresh = await open('?prod=c&mode=sess&fresh=1', { local: LOCAL(srv.local.sessions, layout) });
  await until(async () => (await fresh.locator('#tree .trow.sess').count()) === 2, 'the list');
  await treeRow(fresh, 'one').click();
  await fresh.waitForTimeout(700);
  assert.deepEqual((await view(fresh)).tabs, ['1one']);
  assert.equal((await calls(fresh, 'sess.layout')).length, 0);
  assert.deepEqual(fresh.problems, []);
  await fresh.close();
});

test('links: this PC\'s server dying closes its tabs; a remote link drop keeps them with "Connection Lost" and Enter wakes it', { skip: why || false }, async () => {
  const srv = {
    local: LOCAL([{ id: 's1', name: 'one', dir: '/a' }]),
    'd-nas': { sessions: [{ id: 's7', name: 'nas-sh', dir: '/srv' }], seq: 40 },
  };
  const page = await open('?prod=c&mode=sess', srv);
  await treeRow(page, 'one').click();
  // nas's sessions come when its row is opened.
  await page.locator('#tree .trow.dev', { hasText: 'nas' }).locator('.caret').click();
  await treeRow(page, 'nas-sh').click();
  await until(async () => (await view(page)).tabs.length === 2, 'two tabs');
  assert.deepEqual((await view(page)).tabs, ['1one', '2nas:nas-sh']);
  // Both in one tab: one watch list per device.
  await page.locator('#tabs .stab').first().click();
  await treeRow(page, 'nas-sh').click({ button: 'right' });
  await page.locator('.menu .mi', { hasText: '탭 연결' }).click();
  await page.locator('.ask input').fill('1:2');
  await page.locator('.ask input').press('Enter');
  await until(async () => (await view(page)).panes.length === 2, 'the remote session beside the local one');
  await until(async () => (await view(page)).panes.every((p) => p.text.startsWith('frame')), 'both frames');
  const last = async (dev) => (await calls(page, 'sess.watch')).filter((c) => c[1] === dev).at(-1);
  assert.deepEqual((await last('local'))[2].map((a) => a.sid), ['s1']);
  assert.deepEqual((await last('d-nas'))[2].map((a) => a.sid), ['s7']);

  // Keys go to the active pane's session on its own device.
  await page.click('#sessions .spane[data-pane="d-nas:s7"] .sbody');
  await page.keyboard.press('x');
  await page.click('#sessions .spane[data-pane="local:s1"] .sbody');
  await page.keyboard.press('y');
  await until(async () => (await calls(page, 'sess.keypress')).length === 2, 'two keys');
  assert.deepEqual((await calls(page, 'sess.keypress')).map((c) => [c[1], c[2], c[3].k]), [['d-nas', 's7', 'x'], ['local', 's1', 'y']]);
  await shot(page, 'sessions-two-devices');

  // nas's link drops: the pane stays, with the overlay and the bar's note.
  await page.click('#sessions .spane[data-pane="d-nas:s7"] .sbody');
  await page.evaluate(() => { window.__srv['d-nas'].hold = ['sess.list']; });
  await push(page, 'sessLink', { up: false, why: 'lost' }, 'd-nas');
  let v = await view(page);
  const nas = v.panes.find((p) => p.key === 'd-nas:s7');
  assert.equal(nas.ov, 'Connection LostPress Enter to Reconnect...');
  assert.equal(nas.note, '세션 서버와 끊겼습니다 — Enter 를 누르면 다시 붙습니다');
  await shot(page, 'sessions-lost');
  const lists = (await calls(page, 'sess.list')).length;
  await page.keyboard.press('Enter');
  await until(async () => (await calls(page, 'sess.list')).length === lists + 1, 'the wake asks the list');
  v = await view(page);
  assert.equal(v.panes.find((p) => p.key === 'd-nas:s7').ov, 'Connecting...');
  assert.equal(v.panes.find((p) => p.key === 'd-nas:s7').note, '다시 붙는 중…');
  await page.evaluate(() => window.__settle(0, [{ id: 's7', name: 'nas-sh', dir: '/srv' }]));
  await until(async () => (await view(page)).panes.find((p) => p.key === 'd-nas:s7').ov === '', 'the overlay gone');

  // This PC's server dies: its panes and tabs go, the tree says so; nas's pane stays.
  await push(page, 'sessLink', { up: false, why: 'died' }, 'local');
  v = await view(page);
  assert.deepEqual(v.panes.map((p) => p.key), ['d-nas:s7']);
  assert.deepEqual(v.tabs, ['1nas:nas-sh']);
  assert.match(await page.textContent('#tree'), /세션 서버가 멈췄습니다 — 열려 있던 세션을 잃었습니다/);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('F2 in a file panel: a new session in that folder named after it, then the same one again', { skip: why || false }, async () => {
  const page = await open('?prod=c&mode=files', { local: LOCAL([{ id: 's1', name: 'other', dir: '/home/me' }]) }, {
    answers: { 'fs.list': { path: '/home/me/src', entries: [{ name: 'a.txt', dir: false, size: 1, mtime: 1700000000 }], label: 'disk', free: 1, total: 2 } },
  });
  await until(() => page.evaluate(() => document.querySelectorAll('.pane[data-side="L"] .frow').length >= 1), 'the panel');
  await page.click('.pane[data-side="L"] .frow');
  await page.keyboard.press('F2');
  await until(async () => (await view(page)).tabs.length === 1, 'the new tab');
  assert.deepEqual((await calls(page, 'sess.open')).map((c) => c[2].dir), ['/home/me/src']);
  assert.deepEqual(await calls(page, 'sess.rename'), [['sess.rename', 'local', 's21', 'src']]);
  assert.deepEqual((await view(page)).tabs, ['1src']);
  assert.ok(await page.$eval('body', (e) => e.classList.contains('mode-sess')));
  await page.keyboard.press('Control+Shift+M');
  await page.click('.pane[data-side="L"] .frow');
  await page.keyboard.press('F2');
  await until(async () => page.$eval('body', (e) => e.classList.contains('mode-sess')), 'back in sessions');
  assert.equal((await calls(page, 'sess.open')).length, 1, 'the same session again');
  assert.deepEqual((await view(page)).tabs, ['1src']);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a pane taller than its body stays at its end as frames come, unless scrolled up', { skip: why || false }, async () => {
  const page = await open('?prod=c&mode=sess', { local: LOCAL([{ id: 's1', name: 'one', dir: '/a' }]), tall: 200 });
  await treeRow(page, 'one').click();
  await until(async () => (await view(page)).panes.some((p) => p.text.includes('line 199')), 'the tall frame');
  const gap = () => page.$eval('.spane .term', (e) => Math.round(e.scrollHeight - e.scrollTop - e.clientHeight));
  const frame = (n) => push(page, 'sess', { sid: 's1', f: { c: 80, r: 200, g: 1, x: 0, y: 0, v: false, b: 0,
    l: Array.from({ length: 200 }, (_, i) => ({ s: [{ t: 'next ' + n + ' ' + i, w: 12 }] })) } }, 'local');
  assert.ok((await gap()) <= 2, 'at the end');
  await frame(1);
  assert.ok((await gap()) <= 2, 'still at the end');
  await page.$eval('.spane .term', (e) => { e.scrollTop = 0; });
  await frame(2);
  assert.equal(await page.$eval('.spane .term', (e) => e.scrollTop), 0, 'left where the person put it');
  // A reverse-video span with no colours of its own is drawn in the theme's terminal colours.
  await push(page, 'sess', { sid: 's1', f: { c: 80, r: 1, g: 1, x: 0, y: 0, v: true, b: 0,
    l: [{ s: [{ t: 'plain', w: 5 }, { t: 'rev', w: 3, a: 32 }] }] } }, 'local');
  const colours = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const probe = (v) => {
      const s = document.createElement('span');
      s.style.color = v;
      document.body.appendChild(s);
      const c = getComputedStyle(s).color;
      s.remove();
      return c;
    };
    const spans = [...document.querySelectorAll('.spane .term .gsp')];
    const rev = spans.find((s) => s.textContent === 'rev');
    const plain = spans.find((s) => s.textContent === 'plain');
    return { fg: probe(root.getPropertyValue('--fg')), bgTerm: probe(root.getPropertyValue('--bg-term')),
      revColor: getComputedStyle(rev).color, revBg: getComputedStyle(rev).backgroundColor, plain: getComputedStyle(plain).color };
  });
  assert.equal(colours.plain, colours.fg);
  assert.equal(colours.revColor, colours.bgTerm);
  assert.equal(colours.revBg, colours.fg);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a saved layout naming another device asks its list once, and a failing list is not asked on every redraw', { skip: why || false }, async () => {
  const layout = JSON.stringify({ tabs: ['local:s1', 'd-nas:s7'], panes: {}, act: {}, tab: 'd-nas:s7', treehid: false });
  const page = await open('?prod=c&mode=sess', { local: LOCAL([{ id: 's1', name: 'one', dir: '/a' }], layout), 'd-nas': { down: true, sessions: [] } });
  await until(async () => (await view(page)).tabs.length === 2, 'the restored tabs');
  assert.equal((await view(page)).act, 'd-nas:s7');
  await until(async () => (await calls(page, 'sess.list')).some((c) => c[1] === 'd-nas'), 'nas asked');
  // Asked for the layout, and once more after its watch failed; redraws ask nothing more.
  const nas = async () => (await calls(page, 'sess.list')).filter((c) => c[1] === 'd-nas').length;
  await page.waitForTimeout(300);
  const n = await nas();
  assert.ok(n <= 2, String(n));
  for (let i = 0; i < 4; i++) await page.keyboard.press('Control+Shift+B');
  await page.waitForTimeout(300);
  assert.equal(await nas(), n);
  assert.equal((await calls(page, 'sess.watch')).filter((c) => c[1] === 'd-nas').length, 1);
  assert.deepEqual((await view(page)).tabs.length, 2);
  assert.deepEqual(page.problems, []);
  await page.close();
});
