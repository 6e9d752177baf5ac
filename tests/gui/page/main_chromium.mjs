// The main page in headless Chromium with a stand-in bridge that replays recorded daemon
// states: the tree in each flavour, its banners, an exit chosen, a device offline and a device
// whose name is markup (shown as text, nothing run), checked through the DOM and written as
// screenshots to VANTREL_SHOTS for a person to look at; then the tree's actions as the bridge
// sees them, the reconciling renderer on a real DOM, menus and the question box.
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

// A page on the stand-in bridge; page errors and policy refusals fail the test.
function open(query, answers = {}, opt = {}) {
  return H.pageOn(S, 'z.html' + query, {
    'daemon.state': HOME, 'fs.places': PLACES, 'pins.get': {},
    'daemon.settings': { exit_device: HOME.exit_device, exit_on: HOME.exit_on, diag_record: false },
    ...answers,
  }, opt);
}

const rows = (page) => page.$$eval('#tree .trow', (l) => l.map((e) => ({
  cls: e.className, kind: e.dataset.kind, text: e.textContent, dot: (e.querySelector('.dot') || {}).className || '',
})));
const devRow = async (page, name) => (await rows(page)).find((r) => r.kind === 'dev' && r.text.includes(name));
const calls = (page) => page.evaluate(() => window.__calls.filter((c) => c[0] !== 'app.log'));
const push = (page, name, payload) => page.evaluate(([n, p]) => window.__vlEvent(n, p), [name, payload]);
const shot = (page, name) => page.screenshot({ path: path.join(S.shots, name + '.png') });
const until = H.until;

test('the tree in the full flavour: devices, dots, exit, a hostile name as text', { skip: why || false }, async () => {
  const page = await open('?prod=c');
  await until(async () => (await rows(page)).length > 5, 'the model');
  const r = await rows(page);
  assert.deepEqual(r.filter((x) => x.kind === 'dev').map((x) => x.text.replace(/^[▾▸]/, '')), [
    'desk이 기기', 'nas', 'laptop', 'phone꺼짐', '<img src=x onerror=alert(1)><b>org</b>',
  ]);
  assert.match((await devRow(page, 'nas')).dot, /dot up/);
  assert.match((await devRow(page, 'laptop')).dot, /dot on/);
  assert.match((await devRow(page, 'phone')).dot, /dot off/);
  assert.match((await devRow(page, 'phone')).cls, /\bbad\b/);
  assert.equal((await devRow(page, 'desk')).dot, '');
  // This PC is expanded with its places.
  assert.deepEqual(r.filter((x) => x.kind === 'dir').map((x) => x.text), ['📁 Documents', '📁 Downloads', '💾 data380G/1.0T']);
  assert.equal(await page.textContent('#treefoot'), 'Exit through nas');
  // The markup in a device's name and tag stayed text: no element made, no alert.
  assert.equal(await page.$$eval('#tree img, #tree b, #statusbar img', (l) => l.length), 0);
  assert.equal(await page.evaluate(() => window.__alerts), 0);
  assert.equal(await page.textContent('#sdev'), 'desk');
  assert.equal(await page.textContent('#slink'), '이 기기');
  // The first device cell ends over the first panel's right edge, also once the side is folded.
  const edges = () => page.evaluate(() => [document.querySelector('#devrow .devcell').getBoundingClientRect().right,
    document.querySelector('.pane[data-side="L"]').getBoundingClientRect().right].map(Math.round));
  const [cellEdge, paneEdge] = await edges();
  assert.ok(Math.abs(cellEdge - paneEdge) <= 1, `${cellEdge} ${paneEdge}`);
  await shot(page, 'tree-full');
  await page.click('#ttog');
  await until(async () => { const [c, p] = await edges(); return Math.abs(c - p) <= 1; }, 'the cell over the panel, folded');
  await page.click('#ttog');
  // The hostile device in the status bar and in menus: still text.
  await page.click('#tree .trow.dev:nth-last-of-type(2)');
  await page.click('#tree .trow.dev >> nth=4', { button: 'right' });
  assert.equal(await page.$$eval('.menu img', (l) => l.length), 0);
  assert.equal(await page.textContent('#sdev'), '<img src=x onerror=alert(1)>');
  await page.keyboard.press('Escape');
  await page.click('#exitrow');
  await until(() => page.$('.menu.exitmenu'), 'the exit menu');
  const items = await page.$$eval('.menu .mi', (l) => l.map((e) => e.textContent));
  assert.deepEqual(items, ['Direct', '✓nas', 'laptop', '<img src=x onerror=alert(1)>']);
  assert.equal(await page.$$eval('.menu img', (l) => l.length), 0);
  await shot(page, 'exit-menu');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.problems, []);
  assert.equal(await page.evaluate(() => window.__alerts), 0);
  await page.close();
});

test('flavours: the file manager and the VPN edition', { skip: why || false }, async () => {
  for (const prod of ['f', 'v']) {
    const page = await open('?prod=' + prod);
    await until(async () => (await rows(page)).length > 5, 'the model');
    assert.equal(await page.$eval('#modesw', (e) => getComputedStyle(e).visibility), 'hidden');
    assert.equal(await page.$eval('#sessions', (e) => getComputedStyle(e).display), 'none');
    const cells = await page.$$eval('#devrow .devcell', (l) => l.filter((e) => getComputedStyle(e).display !== 'none').length);
    assert.equal(cells, prod === 'v' ? 1 : 2, prod);
    const panes = await page.$$eval('.pane', (l) => l.filter((e) => getComputedStyle(e).display !== 'none').length);
    assert.equal(panes, prod === 'v' ? 1 : 2, prod);
    assert.ok(await page.$eval('html', (e, p) => e.classList.contains('prod-' + p), prod));
    // Ctrl+Shift+M changes nothing without sessions.
    await page.keyboard.press('Control+Shift+M');
    assert.ok(!(await page.$eval('body', (e) => e.classList.contains('mode-sess'))));
    // Ctrl+Tab from the tree: the panel and back, only the one panel in the explorer flavour.
    await page.click('#tree .trow.dev');
    const seen = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Control+Tab');
      seen.push(await page.evaluate(() => (document.querySelector('#side.kfocus') ? 'tree' :
        (document.querySelector('.pane.kfocus') || {}).dataset?.side)));
    }
    assert.deepEqual(seen, prod === 'v' ? ['L', 'tree', 'L'] : ['L', 'R', 'tree'], prod);
    await shot(page, 'tree-' + prod);
    assert.deepEqual(page.problems, []);
    await page.close();
  }
});

test('banners and notes as the link comes and goes', { skip: why || false }, async () => {
  const page = await open('?prod=c', { 'daemon.state': { hold: true }, 'fs.places': { hold: true } });
  const banner = () => page.$$eval('#tree .trow.vlb', (l) => l.map((e) => e.textContent));
  // Asking: this PC and the engine banner.
  assert.deepEqual(await banner(), ['네트워크 엔진을 켜는 중…']);
  assert.equal(await page.textContent('#tree .trow.dev'), '▸이 기기이 기기');
  await shot(page, 'banner-asking');
  // The first answer fails: never live.
  await page.evaluate(() => window.__held.find((h) => h.method === 'daemon.state').no(new Error('데몬에게 UI 주소를 못 물었다: x')));
  await until(async () => (await banner())[0] === '네트워크 엔진이 아직 안 떴습니다', 'down, never live');
  assert.equal(await page.textContent('#snote'), '');
  // A state: live, no banner; the places arrive and name this PC.
  await push(page, 'state', HOME);
  assert.deepEqual(await banner(), []);
  await page.evaluate((p) => window.__held.find((h) => h.method === 'fs.places').ok(p), PLACES);
  await until(async () => (await rows(page)).some((r) => r.kind === 'dir'), 'the places');
  // Down after live: the banner before the first remote device, the note, devices dropped.
  await push(page, 'down', 'gone');
  const r = await rows(page);
  assert.deepEqual(r.map((x) => x.kind).slice(0, 6), ['dev', 'dir', 'dir', 'dir', 'devsep', 'vlb']);
  assert.equal(r.find((x) => x.kind === 'vlb').text, '네트워크 엔진과 연결이 끊겼습니다');
  assert.equal(r.filter((x) => x.kind === 'dev').length, 1);
  assert.equal(await page.textContent('#snote'), '네트워크 엔진과 연결이 끊겼습니다 — 다시 붙는 중');
  await shot(page, 'banner-down');
  // Outdated wins the note; a signed-out registered device asks to log in.
  await push(page, 'outdated', null);
  assert.equal(await page.textContent('#snote'), 'Vantrel 서비스가 이 앱보다 낡았습니다 — 서비스를 다시 시작하십시오');
  await push(page, 'state', { ...HOME, auth: 'out', registered: true });
  assert.equal(await page.textContent('#snote'), '다시 로그인해야 합니다 — 열린 터널은 계속 동작합니다');
  assert.ok(await page.$eval('#snote', (e) => e.classList.contains('click')));
  // Sessions mode with the session server gone: its banner first.
  await page.keyboard.press('Control+Shift+M');
  assert.ok(await page.$eval('body', (e) => e.classList.contains('mode-sess')));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('an exit chosen: pending while asked, then the daemon answer; a refusal reads again', { skip: why || false }, async () => {
  const page = await open('?prod=c', { 'daemon.settings': { hold: true } });
  await until(async () => (await rows(page)).length > 5, 'the model');
  // The start-up read of the settings: answer it.
  await until(() => page.evaluate(() => window.__held.length === 1), 'the first settings read');
  await page.evaluate(() => window.__settle(0, { exit_device: 'nas', exit_on: true }));
  await page.click('#exitrow');
  await page.click('.menu .mi >> text=laptop');
  await until(async () => (await page.textContent('#treefoot')) === 'Exit through Connecting…', 'the order pending');
  await page.evaluate(() => window.__settle(1, { exit_device: 'laptop', exit_on: true }));
  await until(async () => (await page.textContent('#treefoot')) === 'Exit through laptop', 'the exit taken');
  await shot(page, 'exit-chosen');
  // Direct, refused: the message, then the settings read again.
  await page.click('#exitrow');
  await page.click('.menu .mi >> text=Direct');
  await page.evaluate(() => window.__settle(2, null, 'exit refused'));
  await until(() => page.evaluate(() => window.__held.length === 4), 'the read after the refusal');
  assert.equal(await page.textContent('#toast'), 'exit refused');
  await page.evaluate(() => window.__settle(3, { exit_device: 'laptop', exit_on: true }));
  await until(async () => (await page.textContent('#treefoot')) === 'Exit through laptop', 'the exit kept');
  const settings = (await calls(page)).filter((c) => c[0] === 'daemon.settings');
  assert.deepEqual(settings, [['daemon.settings'], ['daemon.settings', { exit_device: 'laptop' }],
    ['daemon.settings', { exit_device: '' }], ['daemon.settings']]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('connecting, renaming and deleting from the tree', { skip: why || false }, async () => {
  const page = await open('?prod=c', {
    'daemon.tunnel': { hold: true }, 'daemon.rename': { reject: 'name taken' }, 'daemon.delete': null,
  }, { clock: true });
  await until(async () => (await rows(page)).length > 5, 'the model');
  // Space on laptop: one tunnel call, the connecting row with its dots.
  await page.click('#tree .trow.dev >> text=laptop');
  await page.keyboard.press('Space');
  await until(async () => (await rows(page)).some((r) => r.kind === 'conn'), 'the connecting row');
  const dots = async () => page.textContent('#tree .trow.conn .dots');
  assert.equal(await dots(), '.');
  await page.clock.runFor(420);
  assert.equal(await dots(), '..');
  // The tunnel call is refused: "연결 실패" for 2 s, then gone.
  await page.evaluate(() => window.__settle(0, null, 'tunnel refused'));
  await until(async () => (await rows(page)).some((r) => r.kind === 'conn' && r.text.includes('연결 실패')), 'the failed row');
  assert.equal(await page.textContent('#slink'), '연결가능');
  await shot(page, 'connect-failed');
  await page.clock.runFor(1900);
  assert.ok((await rows(page)).some((r) => r.kind === 'conn'));
  await page.clock.runFor(200);
  await until(async () => !(await rows(page)).some((r) => r.kind === 'conn'), 'the failed row gone');
  // Again, and a model that shows the tunnel up settles it: the device expands.
  await page.keyboard.press('Space');
  const up = structuredClone(HOME);
  up.devices[2].status = 'p2p';
  up.devices[2].status_label = 'P2P';
  await push(page, 'state', up);
  await until(async () => (await devRow(page, 'laptop')).cls.includes('open'), 'expanded on success');
  assert.match((await devRow(page, 'laptop')).dot, /dot up/);
  assert.match(await page.textContent('#slink'), /^P2P/);
  // Space on the offline phone does nothing; its menu has "연결" disabled.
  await page.click('#tree .trow.dev >> text=phone');
  await page.keyboard.press('Space');
  await page.click('#tree .trow.dev >> text=phone', { button: 'right' });
  const menu = await page.$$eval('.menu .mi', (l) => l.map((e) => e.textContent.replace(/\s+/g, ' ') + (e.classList.contains('off') ? '(off)' : '')));
  assert.deepEqual(menu, ['연결Enter(off)', '이름 변경Shift+F6', '이 기기 삭제', '바로가기 기본으로 되돌리기(off)', '진단']);
  // Delete it: the question, then the call.
  await page.click('.menu .mi >> text=이 기기 삭제');
  assert.equal(await page.textContent('.ask .askline'), 'phone 를 계정에서 지웁니다. 다시 실행하면 새 기기로 돌아옵니다.');
  await shot(page, 'delete-question');
  await page.click('.ask button >> text=지우기');
  await until(async () => (await calls(page)).some((c) => c[0] === 'daemon.delete'), 'the delete call');
  // Rename nas: refused, the input stays with the message; empty ends without a call.
  await page.click('#tree .trow.dev >> text=nas');
  await page.keyboard.press('Shift+F6');
  await until(() => page.$('#tree input.rename'), 'the rename input');
  await page.keyboard.type('box');
  await page.keyboard.press('Enter');
  await until(async () => (await page.textContent('#toast')) === 'name taken', 'the refusal shown');
  assert.ok(await page.$('#tree input.rename'));
  await page.fill('#tree input.rename', '   ');
  await page.keyboard.press('Enter');
  await until(async () => !(await page.$('#tree input.rename')), 'the rename ended');
  const c = (await calls(page)).filter((x) => x[0].startsWith('daemon.') && x[0] !== 'daemon.state' && x[0] !== 'daemon.settings');
  assert.deepEqual(c, [['daemon.tunnel', 'laptop', true], ['daemon.tunnel', 'laptop', true],
    ['daemon.delete', 'phone'], ['daemon.rename', 'nas', 'box']]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('quick search and the keyboard in the tree', { skip: why || false }, async () => {
  const page = await open('?prod=c');
  await until(async () => (await rows(page)).length > 5, 'the model');
  await page.click('#tree .trow.dev');
  const cur = () => page.$eval('#tree .trow.cur', (e) => e.textContent);
  // Alt+Q: nothing starts with q, no search, the key swallowed.
  await page.keyboard.press('Alt+KeyQ');
  assert.ok(!(await page.$('.qs')));
  await page.keyboard.press('Alt+KeyL');
  assert.ok(await page.$('.qs'));
  assert.match(await cur(), /laptop/);
  await page.keyboard.type('x');  // would leave no match: refused
  assert.equal(await page.$eval('.qsin', (e) => e.value), 'l');
  await page.keyboard.press('Escape');
  assert.ok(!(await page.$('.qs')));
  assert.equal(await page.textContent('#treefoot'), 'Exit through nas');
  await page.keyboard.press('ArrowDown');
  assert.match(await cur(), /phone/);
  // F1: the shortcut help, once; F1 again ends it.
  await page.keyboard.press('F1');
  assert.deepEqual(await page.$$eval('.help .htitle', (l) => l.map((e) => e.textContent)), ['어디서나', '세션', '보기 창', '트리', '파일']);
  await shot(page, 'help');
  await page.keyboard.press('F1');
  assert.equal(await page.$('.help'), null);
  await page.keyboard.press('Control+Shift+B');
  assert.ok(await page.$eval('body', (e) => e.classList.contains('treehid')));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the renderer, menus and the question box on a real DOM', { skip: why || false }, async () => {
  const page = await open('?prod=c');
  const out = await page.evaluate(async () => {
    const { list } = await import('./render.js');
    const { askBox, openMenu, closeMenu, menuOpen } = await import('./parts.js');
    const box = document.createElement('div');
    document.body.appendChild(box);
    const html = (it) => `<div class="r ${it.c || ''}"${it.t ? ` title="${it.t}"` : ''}><span>${it.n}</span>` +
      (it.input ? '<input type="text" value="v">' : '') + '</div>';
    list(box, [{ k: 'a', n: 'A', t: 'x' }, { k: 'b', n: 'B', input: true }, { k: 'c', n: 'C' }], (i) => i.k, html);
    const [a, b, c] = box.children;
    const input = b.querySelector('input');
    input.focus();
    input.value = 'typed';
    list(box, [{ k: 'c', n: 'C2' }, { k: 'b', n: 'B', input: true, c: 'hot' }, { k: 'a', n: 'A' }, { k: 'd', n: 'D' }], (i) => i.k, html);
    const r = {
      sameNodes: box.children[0] === c && box.children[1] === b && box.children[2] === a,
      order: Array.from(box.children).map((e) => e.textContent).join(','),
      titleRemoved: !a.hasAttribute('title'),
      classAdded: b.classList.contains('hot'),
      focusKept: document.activeElement === input && input.value === 'typed',
    };
    list(box, [{ k: 'a', n: 'A' }], (i) => i.k, html);
    r.left = box.children.length === 1 && box.children[0] === a;
    // A question with custom buttons, dismissed by Escape: null.
    const asked = askBox({ title: 'q', lines: ['l', ''], btns: [{ label: 'one', v: 1 }, { label: 'two', v: 2, primary: true }] });
    r.lines = document.querySelectorAll('.ask .askline').length;
    r.focused = document.activeElement.textContent;
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    r.escaped = await asked;
    const typed = askBox({ title: 't', input: { value: 'abc', tag: 'name' } });
    document.querySelector('.ask input').value = 'new';
    document.querySelector('.ask input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    r.typed = await typed;
    // A menu 10 px from the bottom opens above the point; a click outside closes it and acts on nothing.
    let ran = 0;
    const m = openMenu({ x: 100, y: innerHeight - 10 }, [{ label: 'x', run: () => ran++ }, '-', { label: 'y', off: true }]);
    const rect = m.getBoundingClientRect();
    r.above = Math.round(rect.bottom) <= innerHeight - 10;
    m.querySelector('.mi.off').click();
    r.offKept = menuOpen();
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    document.body.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    r.closed = !menuOpen() && ran === 0;
    closeMenu();
    return r;
  });
  assert.deepEqual(out, {
    sameNodes: true, order: 'C2,B,A,D', titleRemoved: true, classAdded: true, focusKept: true, left: true,
    lines: 1, focused: 'two', escaped: null, typed: 'new', above: true, offKept: true, closed: true,
  });
  assert.deepEqual(page.problems, []);
  await page.close();
});
