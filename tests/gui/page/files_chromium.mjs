// The file panels and the file actions in headless Chromium on the stand-in bridge, with a small
// file tree kept in the page that answers fs.list, fs.mkdir, fs.rename and fs.delete the way the
// program does: the two panels at start, keys that move and mark, sorting, entering and leaving
// folders, copy and move with the clash question and the foot line, rename, delete, new folder,
// the viewer or the system's program by kind and size, the grid's thumbnails two at a time, the
// lost overlay and its reconnect, the command line, the clipboard hidden while the program does
// not offer it, and a 20,000-entry folder with only the rows near the view in the document.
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
const until = H.until;

const f = (name, size, mtime = 1700000000) => ({ name, dir: false, size, mtime, hidden: false });
const d = (name, mtime = 1700000000) => ({ name, dir: true, size: 0, mtime, hidden: false });

// The page's file tree: folders by device and path; far devices answer through the same table.
const TREE = {
  local: {
    '/': [d('home'), d('etc')],
    '/home': [d('me')],
    '/home/me': [d('Documents'), d('Downloads'), f('notes.md', 120), f('b.txt', 3000), f('a.log', 3 * 1048576),
      f('big.png', 30 * 1048576), f('.bashrc', 10, 1700000000), f('<img src=x onerror=alert(1)>.txt', 5),
      { ...f('.cache', 0), dir: true, hidden: true }],
    '/home/me/Documents': [f('report.pdf', 5000)],
    '/home/me/Downloads': [],
  },
  'd-nas': {
    '/srv': [d('media'), f('readme.txt', 7)],
    '/srv/media': [],
  },
};

function fakeFs(tree, opt = {}) {
  return `(() => {
    const TREE = ${JSON.stringify(tree)};
    const OPT = ${JSON.stringify(opt)};
    const HOMES = { local: '/home/me', 'd-nas': '/srv' };
    window.__tree = TREE;
    const base = window.vantrel;
    const leaf = (p) => p.slice(p.lastIndexOf('/') + 1);
    const up = (p) => p.slice(0, p.lastIndexOf('/')) || '/';
    const no = (t) => Promise.reject(new Error(t));
    window.vantrel = (method, ...a) => {
      const t = TREE[a[0]];
      if (method === 'fs.list') {
        window.__calls.push([method, ...a]);
        const p = a[1] || HOMES[a[0]];
        if (!t || !t[p]) return no('없는 자리: ' + p);
        return Promise.resolve({ path: p, entries: JSON.parse(JSON.stringify(t[p])), label: 'disk', free: 1048576, total: 4194304 });
      }
      if (method === 'fs.mkdir' && t) {
        window.__calls.push([method, ...a]);
        t[a[1]].push({ name: a[2], dir: true, size: 0, mtime: 1700000001, hidden: false });
        t[(a[1] === '/' ? '' : a[1]) + '/' + a[2]] = [];
        return Promise.resolve({ name: a[2] });
      }
      if (method === 'fs.rename' && t) {
        window.__calls.push([method, ...a]);
        if (OPT.renameFails) return no('fs.rename: 이름을 못 바꿨습니다');
        const e = t[up(a[1])].find((x) => x.name === leaf(a[1]));
        e.name = a[2];
        return Promise.resolve(null);
      }
      if (method === 'fs.delete' && t) {
        window.__calls.push([method, ...a]);
        for (const p of a[1]) t[up(p)] = t[up(p)].filter((x) => x.name !== leaf(p));
        return Promise.resolve({ n: a[1].length, trash: !a[2] });
      }
      return base(method, ...a);
    };
  })();`;
}

async function open(query, answers = {}, opt = {}) {
  const page = await S.browser.newPage({ viewport: { width: 1200, height: 760 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/favicon|lib\//.test(m.location().url || '')) problems.push('console: ' + m.text());
  });
  page.on('dialog', (dl) => {
    problems.push('dialog: ' + dl.message());
    dl.dismiss();
  });
  await page.addInitScript(H.standIn({
    'daemon.state': opt.model || HOME, 'fs.places': PLACES, 'pins.get': {},
    'daemon.settings': { exit_device: '', exit_on: false, diag_record: false },
    'fs.clipGet': { reject: '모르는 메서드: fs.clipGet' }, 'fs.drag': { reject: '모르는 메서드: fs.drag' },
    ...answers,
  }));
  await page.addInitScript(fakeFs(opt.tree || TREE, opt.fs || {}));
  await page.goto(S.srv.base + 'z.html' + query);
  page.problems = problems;
  await until(() => page.evaluate(() => document.querySelectorAll('.pane[data-side="L"] .frow').length > 3), 'the left panel');
  return page;
}

const names = (page, side) => page.$$eval(`.pane[data-side="${side}"] .frow, .pane[data-side="${side}"] .tile`, (l) => l
  .sort((a, b) => (parseFloat(a.style.top) - parseFloat(b.style.top)) || (parseFloat(a.style.left || 0) - parseFloat(b.style.left || 0)))
  .map((e) => e.dataset.n));
const cur = (page, side) => page.$eval(`.pane[data-side="${side}"] .cur`, (e) => e.dataset.n).catch(() => '');
const marked = (page, side) => page.$$eval(`.pane[data-side="${side}"] .mark`, (l) => l.map((e) => e.dataset.n).sort());
const foot = (page, side) => page.textContent(`.pane[data-side="${side}"] .foot`);
const calls = (page, m) => page.evaluate((mm) => window.__calls.filter((c) => c[0] === mm), m);
const toastText = (page) => page.evaluate(() => (document.getElementById('toast') || {}).textContent || '');
const push = (page, name, payload) => page.evaluate(([n, p]) => window.__vlEvent(n, p), [name, payload]);
const shot = (page, name) => page.screenshot({ path: path.join(S.shots, name + '.png') });
const key = (page, k) => page.keyboard.press(k);
const askTitle = (page) => page.textContent('.ask .asktitle').catch(() => '');

test('two panels list this PC at start; keys move, mark and switch panels', { skip: why || false }, async () => {
  const page = await open('?prod=c');
  await until(async () => (await names(page, 'R')).length > 3, 'the right panel');
  const want = ['..', 'Documents', 'Downloads', '<img src=x onerror=alert(1)>.txt', 'a.log', 'b.txt', 'big.png', 'notes.md'];
  assert.deepEqual(await names(page, 'L'), want.slice(0, 3).concat(['.bashrc'], want.slice(3)));
  assert.deepEqual(await names(page, 'R'), await names(page, 'L'));
  // A hostile name is text; the hidden folder is not shown; the path line and the free text.
  assert.equal(await page.$$eval('#files img', (l) => l.length), 0);
  assert.equal(await page.evaluate(() => window.__alerts), 0);
  assert.equal(await page.inputValue('.pane[data-side="L"] .ppath'), '/home/me');
  assert.match(await page.textContent('#devrow .devcell[data-side="L"] .free'), /\[disk\] 1\.0 MB \/ 4\.0 MB 남음/);
  assert.equal(await page.textContent('.pane[data-side="L"] .frow[data-n="Documents"] .cs'), '<DIR>');
  assert.equal(await page.textContent('.pane[data-side="L"] .frow[data-n="b.txt"] .cs'), '3,000');
  assert.equal(await page.textContent('.pane[data-side="L"] .frow[data-n=".bashrc"] .nt'), '.bashrc');
  assert.equal(await page.textContent('.pane[data-side="L"] .frow[data-n=".bashrc"] .ce'), '');
  assert.equal(await cur(page, 'L'), '..');
  // Both panels watch their folder.
  const watches = (await calls(page, 'fs.watch')).map((c) => c.slice(1));
  assert.deepEqual(watches.sort(), [['local', 'L', '/home/me'], ['local', 'R', '/home/me']]);

  await key(page, 'ArrowDown');
  await key(page, 'ArrowDown');
  assert.equal(await cur(page, 'L'), 'Downloads');
  await key(page, 'Shift+ArrowDown');
  await key(page, 'Shift+ArrowDown');
  assert.deepEqual(await marked(page, 'L'), ['.bashrc', '<img src=x onerror=alert(1)>.txt', 'Downloads']);
  await key(page, 'Escape');
  assert.deepEqual(await marked(page, 'L'), []);
  await key(page, 'Home');
  await key(page, ' ');
  assert.deepEqual(await marked(page, 'L'), [], 'the parent row is never marked');
  await key(page, 'End');
  await key(page, ' ');
  await key(page, 'ArrowUp');
  await key(page, ' ');
  assert.deepEqual(await marked(page, 'L'), ['big.png', 'notes.md']);
  assert.match(await foot(page, 'L'), /^30\.0 M \/ 33\.0 M in 2 \/ 6 file\(s\), 0 \/ 2 dir\(s\)$/);
  await key(page, 'Control+a');
  assert.equal((await marked(page, 'L')).length, 8);
  await key(page, 'Escape');
  // Tab goes to the other panel, which has its own cursor.
  await key(page, 'Tab');
  assert.equal(await page.evaluate(() => document.querySelector('.pane.kfocus').dataset.side), 'R');
  assert.equal(await cur(page, 'R'), '..');
  // A letter lands in the command line; Escape clears it and gives the panel back.
  await key(page, 'x');
  assert.equal(await page.inputValue('#cmdin'), 'x');
  assert.ok(await page.evaluate(() => document.body.classList.contains('cmdfocus')));
  await key(page, 'Escape');
  assert.equal(await page.inputValue('#cmdin'), '');
  assert.equal(await page.evaluate(() => document.querySelector('.pane.kfocus').dataset.side), 'R');
  assert.equal(await page.textContent('.cprompt'), 'desk:/home/me>');
  assert.deepEqual(await page.$$eval('#fkeys .fk', (l) => l.map((e) => e.textContent + (e.classList.contains('off') ? '-' : ''))),
    ['F2세션', 'F3보기', 'F4편집-', 'F5복사', 'F6이동', 'F7폴더', 'F8삭제', 'F9브라우저']);
  await shot(page, 'files-two');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('folders: enter, the parent lands on the folder left, the top; sorting by the head and keys', { skip: why || false }, async () => {
  const page = await open('?prod=f');
  await key(page, 'ArrowDown');
  await key(page, 'Enter');
  await until(async () => (await page.inputValue('.pane[data-side="L"] .ppath')) === '/home/me/Documents', 'Documents');
  assert.deepEqual(await names(page, 'L'), ['..', 'report.pdf']);
  await key(page, 'Backspace');
  await until(async () => (await cur(page, 'L')) === 'Documents', 'the cursor on the folder left');
  for (const p of ['/home', '/']) {
    await key(page, 'Backspace');
    await until(async () => (await page.inputValue('.pane[data-side="L"] .ppath')) === p, p);
  }
  await key(page, 'Backspace');
  await until(async () => (await toastText(page)) === '여기가 꼭대기입니다', 'the top');
  // Two quick openings: only the second listing is shown.
  await page.evaluate(() => {
    const base = window.vantrel;
    let first = true;
    window.vantrel = (m, ...a) => {
      if (m === 'fs.list' && first && a[1] === '/home/me/Downloads') {
        first = false;
        return new Promise((ok) => setTimeout(() => ok({ path: '/home/me/Downloads', entries: [] }), 300));
      }
      return base(m, ...a);
    };
  });
  await page.fill('#cmdin', '/home/me/Downloads');
  await key(page, 'Enter');
  await page.fill('#cmdin', '/home/me/Documents');
  await key(page, 'Enter');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await page.inputValue('.pane[data-side="L"] .ppath'), '/home/me/Documents');

  await page.fill('#cmdin', '~');
  await key(page, 'Enter');
  await until(async () => (await page.inputValue('.pane[data-side="L"] .ppath')) === '/home/me', 'home by ~');
  await page.click('.pane[data-side="L"] .colhead .cs');
  await page.click('.pane[data-side="L"] .colhead .cs');
  assert.equal(await page.getAttribute('.pane[data-side="L"] .colhead .cs', 'data-arrow'), '↓');
  assert.deepEqual((await names(page, 'L')).slice(0, 5), ['..', 'Documents', 'Downloads', 'big.png', 'a.log']);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vl.sort'))).L, { key: 'size', dir: -1 });
  await page.click('.pane[data-side="L"] .frow[data-n="b.txt"]');
  await key(page, 'Control+F3');
  assert.deepEqual((await names(page, 'L')).slice(3, 5), ['.bashrc', '<img src=x onerror=alert(1)>.txt']);
  // Dragging the Size grip far left stops at 38 px, and the right panel follows.
  const grip = await page.$('.pane[data-side="L"] .colhead .cs .grip');
  const g = await grip.boundingBox();
  await page.mouse.move(g.x + 2, g.y + 5);
  await page.mouse.down();
  await page.mouse.move(g.x + 400, g.y + 5, { steps: 4 });
  await page.mouse.up();
  const w = await page.$$eval('.colhead .cs', (l) => l.map((e) => Math.round(e.getBoundingClientRect().width)));
  assert.deepEqual(w, [38, 38]);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vl.sort'))).L, { key: 'name', dir: 1 }, 'the drag did not sort');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('F5 copies with the clash question answered and the foot line; F6 moves', { skip: why || false }, async () => {
  const page = await open('?prod=c', { 'fs.transfer': { hold: true } });
  await until(async () => (await names(page, 'R')).length > 3, 'the right panel');
  // The right panel goes to Documents; the left marks two files.
  await key(page, 'Tab');
  await key(page, 'ArrowDown');
  await key(page, 'Enter');
  await until(async () => (await page.inputValue('.pane[data-side="R"] .ppath')) === '/home/me/Documents', 'right in Documents');
  await key(page, 'Tab');
  await key(page, 'F5');
  assert.equal(await toastText(page), '고른 것이 없습니다');
  await page.click('.pane[data-side="L"] .frow[data-n="b.txt"]');
  await page.click('.pane[data-side="L"] .frow[data-n="a.log"]', { modifiers: ['Control'] });
  await page.click('.pane[data-side="L"] .frow[data-n="b.txt"]', { modifiers: ['Control'] });
  await key(page, 'F5');
  assert.equal(await askTitle(page), '복사');
  assert.equal(await page.textContent('.ask .askline'), '2 개 를 복사합니다');
  assert.equal(await page.inputValue('.ask input'), '/home/me/Documents');
  await key(page, 'Enter');
  const [t] = await calls(page, 'fs.transfer');
  assert.deepEqual(t.slice(1), ['local', ['/home/me/a.log', '/home/me/b.txt'], 'local', '/home/me/Documents', false, '/home/me', 1]);
  // Progress into the right panel's folder shows in its foot line.
  await push(page, 'xfer', { id: 1, state: 'walk', dev: 'local', dst: '/home/me/Documents' });
  assert.equal(await foot(page, 'R'), '세는 중…  Esc 취소');
  await push(page, 'xfer', { id: 1, state: 'run', dev: 'local', dst: '/home/me/Documents', name: 'a.log', done: 0, total: 2, bytes: 1572864, of: 3145728 });
  assert.equal(await foot(page, 'R'), '>> a.log  0/2 · 1.5 MB / 3.0 MB · 25%   Esc 취소');
  assert.equal(await page.$eval('.pane[data-side="R"] .foot', (e) => e.style.getPropertyValue('--pct')), '25%');
  // The clash question: five buttons, skip the default; the answer goes back with the id.
  await push(page, 'xfer', { id: 1, state: 'ask', ask: { name: 'b.txt', size: 3000, mtime: 1700000000, old_size: 12, old_mtime: 0 } });
  assert.equal(await askTitle(page), '이미 있는 파일');
  assert.deepEqual(await page.$$eval('.ask button', (l) => l.map((b) => b.textContent)), ['덮어쓰기', '모두 덮어쓰기', '건너뛰기', '모두 건너뛰기', '취소']);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '건너뛰기');
  await shot(page, 'files-clash');
  await page.click('.ask button:has-text("덮어쓰기")');
  assert.deepEqual((await calls(page, 'fs.xfer.answer')).map((c) => c.slice(1)), [[1, 'overwrite']]);
  // Escape stops the transfer shown; dismissing a second question by a click outside cancels.
  await key(page, 'Escape');
  assert.deepEqual((await calls(page, 'fs.xfer.stop')).map((c) => c.slice(1)), [[1]]);
  await push(page, 'xfer', { id: 1, state: 'ask', ask: { name: 'a.log', size: 1, mtime: 0, old_size: 1, old_mtime: 0 } });
  await page.mouse.click(5, 5);
  assert.deepEqual((await calls(page, 'fs.xfer.answer')).map((c) => c.slice(1)), [[1, 'overwrite'], [1, 'cancel']]);
  await push(page, 'xfer', { id: 1, state: 'end' });
  assert.match(await foot(page, 'R'), /file\(s\)/);
  const lists = (await calls(page, 'fs.list')).length;
  await page.evaluate(() => window.__settle(0, { n: 2 }));
  await until(async () => (await toastText(page)) === '2 개를 복사했습니다', 'the result');
  await until(async () => (await calls(page, 'fs.list')).length === lists + 2, 'both places refreshed once each');
  // F6 moves the cursor row under its new transfer id; the answer's new name is shown.
  await key(page, 'Escape');
  await page.click('.pane[data-side="L"] .frow[data-n="notes.md"]');
  await key(page, 'F6');
  assert.equal(await askTitle(page), '이동');
  assert.equal(await page.textContent('.ask .askline'), 'notes.md 를 옮깁니다');
  await key(page, 'Enter');
  const moved = (await calls(page, 'fs.transfer'))[1];
  assert.deepEqual(moved.slice(1), ['local', ['/home/me/notes.md'], 'local', '/home/me/Documents', true, '/home/me', 2]);
  const run2 = { id: 2, state: 'run', dev: 'local', dst: '/home/me/Documents', name: 'notes.md', done: 0, total: 1, bytes: 1, of: 2 };
  await push(page, 'xfer', run2);
  assert.match(await foot(page, 'R'), /^>> notes\.md/);
  await page.evaluate(() => window.__settle(1, { n: 1, as: 'notes (2).md' }));
  await until(async () => (await toastText(page)) === 'notes (2).md 로 바꿨습니다', 'the move result');
  // The answer ends the record though no "end" came, and a late event is not taken.
  assert.match(await foot(page, 'R'), /file\(s\)/);
  await push(page, 'xfer', run2);
  assert.match(await foot(page, 'R'), /file\(s\)/);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('rename, delete to the trash or for good, new folder', { skip: why || false }, async () => {
  const page = await open('?prod=f');
  await page.click('.pane[data-side="L"] .frow[data-n="b.txt"]');
  await key(page, 'Shift+F6');
  const sel = await page.$eval('input.frename', (i) => [i.value, i.selectionStart, i.selectionEnd, document.activeElement === i]);
  assert.deepEqual(sel, ['b.txt', 0, 1, true]);
  await page.keyboard.type('c');
  await key(page, 'Enter');
  await until(async () => (await cur(page, 'L')) === 'c.txt', 'the cursor on the new name');
  assert.deepEqual((await calls(page, 'fs.rename')).map((c) => c.slice(1)), [['local', '/home/me/b.txt', 'c.txt']]);
  assert.equal(await page.$$eval('input.frename', (l) => l.length), 0);
  // An unchanged name makes no call; Escape ends it.
  await key(page, 'Shift+F6');
  await key(page, 'Enter');
  await key(page, 'Shift+F6');
  await key(page, 'Escape');
  assert.equal((await calls(page, 'fs.rename')).length, 1);
  // Delete to the trash, then Shift+Delete for good.
  await key(page, 'F8');
  assert.equal(await askTitle(page), '삭제');
  assert.equal(await page.textContent('.ask .askline'), 'c.txt 를 휴지통으로 보냅니다');
  await key(page, 'Enter');
  await until(async () => (await toastText(page)) === '1 개를 휴지통으로 보냈습니다', 'trashed');
  await until(async () => !(await names(page, 'L')).includes('c.txt'), 'gone from the list');
  assert.deepEqual((await calls(page, 'fs.delete')).map((c) => c.slice(1)), [['local', ['/home/me/c.txt'], false]]);
  await page.click('.pane[data-side="L"] .frow[data-n="a.log"]');
  await key(page, 'Shift+Delete');
  assert.equal(await askTitle(page), '영구 삭제');
  assert.deepEqual(await page.$$eval('.ask .askline', (l) => l.map((e) => e.textContent)), ['a.log 를 지웁니다', '휴지통을 거치지 않습니다 — 되돌릴 수 없습니다']);
  await key(page, 'Escape');
  assert.equal((await calls(page, 'fs.delete')).length, 1);
  // New folder: the question names the folder; the cursor lands on the made one.
  await key(page, 'F7');
  assert.equal(await askTitle(page), '새 폴더');
  assert.equal(await page.textContent('.ask .askline'), '/home/me 에 만듭니다');
  await page.keyboard.type(' fresh ');
  await key(page, 'Enter');
  await until(async () => (await cur(page, 'L')) === 'fresh', 'the new folder');
  assert.deepEqual((await calls(page, 'fs.mkdir')).map((c) => c.slice(1)), [['local', '/home/me', 'fresh']]);
  // A refused rename keeps the input and shows the message.
  await page.evaluate(() => {
    const base = window.vantrel;
    window.vantrel = (m, ...a) => (m === 'fs.rename' ? Promise.reject(new Error('fs.rename: 안 됩니다')) : base(m, ...a));
  });
  await key(page, 'Shift+F6');
  await page.keyboard.type('zzz');
  await key(page, 'Enter');
  await until(async () => (await toastText(page)) === 'fs.rename: 안 됩니다', 'the refusal');
  assert.equal(await page.inputValue('input.frename'), 'zzz');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('enter opens the viewer by kind and size, else the system program; F3 on a file with no viewer', { skip: why || false }, async () => {
  const page = await open('?prod=f', { 'fs.view': { mime: 'text/plain', size: 5, data: 'aGVsbG8=' } });
  for (const [n, opens] of [['big.png', true], ['a.log', true]]) {
    await page.click(`.pane[data-side="L"] .frow[data-n="${n}"]`);
    await key(page, 'Enter');
    await until(async () => (await calls(page, 'fs.open')).some((c) => c[1] === '/home/me/' + n) === opens, n);
  }
  await page.click('.pane[data-side="L"] .frow[data-n=".bashrc"]');
  await key(page, 'F3');
  assert.equal(await toastText(page), '.bashrc 은 내장 뷰어가 없습니다 — Shift+Enter 로 여십시오');
  await page.click('.pane[data-side="L"] .frow[data-n="b.txt"]');
  await key(page, 'Enter');
  await until(() => page.evaluate(() => !document.getElementById('viewer').hidden), 'the viewer');
  assert.deepEqual((await calls(page, 'fs.view')).map((c) => c.slice(1)), [['local', '/home/me/b.txt']]);
  await key(page, 'ArrowRight');
  await until(async () => (await cur(page, 'L')) === 'big.png', 'the cursor follows the step');
  await key(page, 'Escape');
  assert.ok(await page.evaluate(() => document.getElementById('viewer').hidden));
  await key(page, 'Shift+Enter');
  await until(async () => (await calls(page, 'fs.open')).some((c) => c[1] === '/home/me/big.png'), 'Shift+Enter opens here');
  await key(page, 'F9');
  assert.ok(await page.evaluate(() => !document.getElementById('viewer').hidden && document.activeElement.classList.contains('vaddr')));
  await key(page, 'Escape');
  // Markdown links: one with a scheme is not followed, one to a file with no viewer says so.
  await page.evaluate(() => {
    window.__answers['fs.view'] = { mime: 'text/markdown', size: 40, data: btoa('[out](https://example.com) and [rc](.bashrc)') };
  });
  await page.click('.pane[data-side="L"] .frow[data-n="notes.md"]');
  await key(page, 'Enter');
  await until(() => page.evaluate(() => document.querySelectorAll('#viewer a').length === 2), 'the rendered links');
  await shot(page, 'files-viewer-md');
  // The first file's dimmed step button is a button, not a layer over the page.
  assert.equal(await page.$eval('#viewer .vprev', (b) => getComputedStyle(b).position), 'static');
  await page.click('#viewer a:has-text("out")');
  assert.equal(await toastText(page), '밖으로 가는 링크는 아직 열지 않습니다 — https://example.com');
  await page.click('#viewer a:has-text("rc")');
  assert.equal(await toastText(page), '.bashrc 은 내장 뷰어가 없습니다');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a grid of 200 pictures fills with at most two thumbnail requests in flight', { skip: why || false }, async () => {
  const pics = Array.from({ length: 200 }, (_, i) => f(`p${String(i).padStart(3, '0')}.jpg`, 1000 + i));
  const tree = { local: { '/home/me': pics } };
  const page = await open('?prod=f', {}, { tree });
  await page.evaluate(() => {
    window.__inflight = 0;
    window.__peak = 0;
    const base = window.vantrel;
    window.vantrel = (m, ...a) => {
      if (m !== 'fs.thumb') return base(m, ...a);
      window.__calls.push([m, ...a]);
      window.__inflight++;
      window.__peak = Math.max(window.__peak, window.__inflight);
      return new Promise((ok) => setTimeout(() => {
        window.__inflight--;
        ok({ data: '/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQABPxA=' });
      }, 5));
    };
  });
  await key(page, 'Control+Shift+2');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vl.view'))).L, 'grid');
  await until(() => page.evaluate(() => document.querySelectorAll('.pane[data-side="L"] .tile img.thumb').length > 20), 'thumbnails', 10000);
  const visible = await page.$$eval('.pane[data-side="L"] .tile', (l) => l.length);
  assert.ok(visible < 200, 'only tiles near the view are drawn: ' + visible);
  // Scrolling to the end fetches the rest, never more than two at once.
  for (let i = 0; i < 10; i++) {
    await page.$eval('.pane[data-side="L"] .rows', (b) => {
      b.scrollTop += b.clientHeight;
    });
    await new Promise((r) => setTimeout(r, 60));
  }
  await until(() => page.evaluate(() => window.__calls.filter((c) => c[0] === 'fs.thumb').length === 200 && window.__inflight === 0), 'all 200', 15000);
  assert.equal(await page.evaluate(() => window.__peak), 2);
  const asked = await page.evaluate(() => window.__calls.filter((c) => c[0] === 'fs.thumb').map((c) => c[2]));
  assert.equal(new Set(asked).size, 200, 'each picture asked once');
  await shot(page, 'files-grid');
  // The rows view shows the picture before the name; the list shows none.
  await key(page, 'Control+Shift+3');
  assert.ok(await page.$$eval('.pane[data-side="L"] .frow.rows .pic img', (l) => l.length) > 0);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a panel on a device that drops shows the lost overlay; Enter reconnects and reopens the folder', { skip: why || false }, async () => {
  const page = await open('?prod=f', { 'daemon.tunnel': { hold: true } });
  await page.fill('#cmdin', '\\\\NAS');
  await key(page, 'Enter');
  await until(async () => (await page.inputValue('.pane[data-side="L"] .ppath')) === '\\\\nas\\srv', 'nas at its default place');
  await key(page, 'ArrowDown');
  await key(page, 'Enter');
  await until(async () => (await page.inputValue('.pane[data-side="L"] .ppath')) === '\\\\nas\\srv\\media', 'nas media');
  await page.fill('#cmdin', '\\\\ghost');
  await key(page, 'Enter');
  assert.equal(await toastText(page), '그런 기기가 없습니다: ghost');
  const down = JSON.parse(JSON.stringify(HOME));
  down.devices.find((x) => x.name === 'nas').status = 'idle';
  await push(page, 'state', down);
  await until(() => page.evaluate(() => !document.querySelector('.pane[data-side="L"] .lost').hidden), 'the overlay');
  assert.equal(await page.textContent('.pane[data-side="L"] .lost .lt'), 'Connection Lost');
  assert.equal(await page.textContent('.pane[data-side="L"] .lost .lh'), 'Press Enter to Reconnect...');
  await shot(page, 'files-lost');
  // File actions do nothing on a lost panel.
  await key(page, 'F8');
  assert.equal(await askTitle(page), '');
  await key(page, 'Enter');
  await until(async () => (await calls(page, 'daemon.tunnel')).length === 1, 'the connect');
  await until(async () => (await page.textContent('.pane[data-side="L"] .lost .lt')) === 'Connecting...', 'connecting');
  assert.equal(await page.textContent('.pane[data-side="L"] .lost .lh'), 'Esc to cancel');
  const lists = (await calls(page, 'fs.list')).length;
  await page.evaluate(() => window.__settle(0, null));
  await push(page, 'state', HOME);
  await until(async () => (await calls(page, 'fs.list')).length > lists, 'the folder read again', 8000);
  const last = (await calls(page, 'fs.list')).pop();
  assert.deepEqual(last.slice(1, 3), ['d-nas', '/srv/media']);
  await until(() => page.evaluate(() => document.querySelector('.pane[data-side="L"] .lost').hidden), 'the overlay gone');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the clipboard stays hidden until the program offers it; a paste prefers files another program put there', { skip: why || false }, async () => {
  let page = await open('?prod=v');
  await page.click('.pane[data-side="L"] .frow[data-n="b.txt"]', { button: 'right' });
  assert.deepEqual(await page.$$eval('.menu .ml', (l) => l.map((e) => e.textContent)), ['열기', '연결 프로그램으로 열기', '이름 바꾸기', '삭제']);
  await key(page, 'Escape');
  await key(page, 'Control+c');
  assert.equal((await calls(page, 'fs.clipPut')).length, 0);
  await page.close();

  page = await open('?prod=v', {
    'fs.clipGet': [{ seq: 1, value: { paths: [], move: false, seq: 0 } }, { seq: 2, value: { paths: ['/tmp/out/x.png'], move: false, seq: 9 } }],
    'fs.clipPut': { seq: 4 }, 'fs.transfer': { n: 1 },
  });
  await page.click('.pane[data-side="L"] .frow[data-n="b.txt"]', { button: 'right' });
  assert.deepEqual(await page.$$eval('.menu .ml', (l) => l.map((e) => e.textContent)),
    ['열기', '연결 프로그램으로 열기', '이름 바꾸기', '복사', '잘라내기', '삭제']);
  await page.click('.menu .mi:has-text("잘라내기")');
  await until(async () => (await toastText(page)) === '1 개를 잘라 냈습니다', 'cut');
  assert.deepEqual((await calls(page, 'fs.clipPut')).map((c) => c.slice(1)), [[['/home/me/b.txt'], true]]);
  await key(page, 'Control+v');
  await until(async () => (await calls(page, 'fs.transfer')).length === 1, 'the paste');
  assert.deepEqual((await calls(page, 'fs.transfer'))[0].slice(1, 6), ['local', ['/tmp/out/x.png'], 'local', '/home/me', false]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a folder of 20,000 entries shows at once with only the rows near the view in the document', { skip: why || false }, async () => {
  const many = Array.from({ length: 20000 }, (_, i) => f(`file${String(i).padStart(5, '0')}.dat`, i));
  const page = await open('?prod=f', {}, { tree: { local: { '/home/me': many } } });
  assert.ok((await page.$$eval('.pane[data-side="L"] .frow', (l) => l.length)) < 200);
  await key(page, 'End');
  await until(async () => (await cur(page, 'L')) === 'file19999.dat', 'the last row');
  assert.match(await foot(page, 'L'), /in 0 \/ 20000 file\(s\)/);
  await key(page, 'PageUp');
  assert.equal(await cur(page, 'L'), 'file19987.dat');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('drags between the panels, out of the window (a far file staged first), and the device picker', { skip: why || false }, async () => {
  const page = await open('?prod=f', {
    'fs.transfer': { n: 1 }, 'fs.drag': 'copied', 'fs.stage': { path: '/run/user/0/vantrel-open-x/1/readme.txt', copy: true },
  });
  await until(async () => (await names(page, 'R')).length > 3, 'the right panel');
  const box = async (sel) => page.$eval(sel, (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  const a = await box('.pane[data-side="L"] .frow[data-n="b.txt"]');
  const b = await box('.pane[data-side="R"] .rows');
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(a.x + 2, a.y + 1);
  assert.ok(!(await page.evaluate(() => document.body.classList.contains('dragx'))), 'under 4 px no drag');
  await page.mouse.move(b.x, b.y, { steps: 5 });
  assert.ok(await page.evaluate(() => document.body.classList.contains('dcopy')));
  await page.mouse.up();
  await until(async () => (await calls(page, 'fs.transfer')).length === 1, 'the drop');
  assert.deepEqual((await calls(page, 'fs.transfer'))[0].slice(1, 7), ['local', ['/home/me/b.txt'], 'local', '/home/me', false, '']);
  await until(async () => (await toastText(page)) === '1 개를 복사했습니다', 'the drop result');
  // Shift over the other panel moves; dropping on the same panel does nothing.
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.keyboard.down('Shift');
  await page.mouse.move(b.x, b.y, { steps: 5 });
  assert.ok(await page.evaluate(() => document.body.classList.contains('dmove')));
  await page.mouse.up();
  await page.keyboard.up('Shift');
  await until(async () => (await calls(page, 'fs.transfer')).length === 2, 'the move');
  assert.equal((await calls(page, 'fs.transfer'))[1][5], true);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(a.x, a.y + 60, { steps: 5 });
  assert.ok(await page.evaluate(() => document.body.classList.contains('dnone')));
  await page.mouse.up();
  assert.equal((await calls(page, 'fs.transfer')).length, 2);

  // The device picker under the right panel's device name: nas, then its readme dragged out.
  await page.click('#devrow .devcell[data-side="R"] .name');
  assert.deepEqual(await page.$$eval('.menu .mi', (l) => l.map((e) => e.textContent + (e.classList.contains('off') ? '-' : ''))),
    ['desk이 기기', 'nas', 'laptop', 'phone꺼짐-', '<img src=x onerror=alert(1)>']);
  await page.click('.menu .mi:nth-child(2)');
  await until(async () => (await page.inputValue('.pane[data-side="R"] .ppath')) === '\\\\nas\\srv', 'nas in the right panel');
  const outOnce = async () => {
    const r = await box('.pane[data-side="R"] .frow[data-n="readme.txt"]');
    await page.mouse.move(r.x, r.y);
    await page.mouse.down();
    await page.mouse.move(r.x + 30, r.y + 10, { steps: 3 });
    await page.evaluate(() => document.dispatchEvent(new MouseEvent('mouseout', { bubbles: true, relatedTarget: null })));
    await page.mouse.up();
  };
  await outOnce();
  await until(async () => (await toastText(page)) === '받았습니다 — 다시 끌면 나갑니다', 'staged');
  assert.deepEqual((await calls(page, 'fs.stage')).map((c) => c.slice(1)), [['d-nas', '/srv/readme.txt']]);
  assert.equal((await calls(page, 'fs.drag')).filter((c) => c.length > 1).length, 0, 'the first drag only stages');
  await outOnce();
  await until(async () => (await toastText(page)) === '1 개를 복사했습니다', 'dragged out');
  assert.deepEqual((await calls(page, 'fs.drag')).filter((c) => c.length > 1).map((c) => c.slice(1)),
    [[['/run/user/0/vantrel-open-x/1/readme.txt'], false]]);
  assert.equal((await calls(page, 'fs.stage')).length, 1, 'the staged copy is used again');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a refresh keeps what the person changed while it waited, and the cursor and marks otherwise', { skip: why || false }, async () => {
  const page = await open('?prod=f');
  await page.click('.pane[data-side="L"] .frow[data-n="b.txt"]');
  await key(page, ' ');
  await page.evaluate(() => {
    const base = window.vantrel;
    window.__hold = [];
    window.vantrel = (m, ...a) => {
      if (m === 'fs.list' && window.__holding) return new Promise((ok) => window.__hold.push(() => ok(base(m, ...a))));
      return base(m, ...a);
    };
  });
  // A change heard: the refresh waits; Escape meanwhile clears the marks, which stay cleared.
  await page.evaluate(() => { window.__holding = true; });
  await push(page, 'fsChanged', { side: 'L', dev: 'local', path: '/home/me' });
  await until(() => page.evaluate(() => window.__hold.length === 1), 'the held listing');
  await key(page, 'Escape');
  await page.evaluate(() => { window.__holding = false; window.__hold.shift()(); });
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await marked(page, 'L'), []);
  assert.equal(await cur(page, 'L'), 'b.txt');
  // Without a change meanwhile the marks come back after the listing.
  await key(page, ' ');
  await push(page, 'fsChanged', { side: 'L', dev: 'local', path: '/home/me' });
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await marked(page, 'L'), ['b.txt']);
  // Another side's or another folder's change refreshes nothing here.
  const lists = (await calls(page, 'fs.list')).length;
  await push(page, 'fsChanged', { side: 'R', dev: 'local', path: '/elsewhere' });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal((await calls(page, 'fs.list')).length, lists);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a change heard while a folder the person asked for is on its way leaves that navigation standing', { skip: why || false }, async () => {
  const page = await open('?prod=f');
  await page.evaluate(() => {
    const base = window.vantrel;
    window.__hold = [];
    window.vantrel = (m, ...a) => {
      if (m === 'fs.list' && a[1] === '/home/me/Documents' && window.__holding) {
        window.__holding = false;
        return new Promise((ok) => window.__hold.push(() => ok(base(m, ...a))));
      }
      return base(m, ...a);
    };
    window.__holding = true;
  });
  await page.click('.pane[data-side="L"] .frow[data-n="Documents"]');
  await key(page, 'Enter');
  await until(() => page.evaluate(() => window.__hold.length === 1), 'the held listing');
  // The folder being left changes meanwhile: its refresh must not win over the navigation.
  await push(page, 'fsChanged', { side: 'L', dev: 'local', path: '/home/me' });
  await new Promise((r) => setTimeout(r, 100));
  await page.evaluate(() => window.__hold.shift()());
  await until(async () => (await names(page, 'L')).includes('report.pdf'), 'the folder asked for');
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await names(page, 'L'), ['..', 'report.pdf']);
  // Once it has landed, a change of the new folder refreshes it as before.
  const lists = (await calls(page, 'fs.list')).length;
  await push(page, 'fsChanged', { side: 'L', dev: 'local', path: '/home/me/Documents' });
  await until(async () => (await calls(page, 'fs.list')).length > lists, 'the refresh');
  assert.deepEqual(page.problems, []);
  await page.close();
});
