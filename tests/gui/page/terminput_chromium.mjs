// Terminal input in headless Chromium over drawn panes, on a stand-in bridge and a virtual
// clock: the key order to sess.keypress with the page-wide shortcuts first, composed text as
// one sess.key with a log of kinds and lengths only, paste kinds, a selection copied, links
// opened (rewritten for another device), mouse presses and wheel for a program that asked for
// the mouse, hover coalescing, history paging, snippets, the MCP switch and the ink tool bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as H from './harness.mjs';

const why = H.missing();
let srv;
let browser;
let page;
let cdp;
const problems = [];

const ANSWERS = {
  'sess.scrollback': { l: [], b: 10, top: true, back: 1 },
  'sess.history': ['git status', 'make test', 'git log --oneline'],
  'sess.mcp': { registered: false, add: 'claude mcp add vantrel -- vantrel mcp', remove: 'claude mcp remove vantrel' },
};

async function fresh(answers = {}) {
  page = await browser.newPage({ viewport: { width: 900, height: 600 } });
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript(H.standIn({ ...ANSWERS, ...answers }));
  await page.goto(srv.base + 'ti_page.html');
  await page.waitForFunction(() => window.tiReady);
  cdp = await page.context().newCDPSession(page);
  await page.evaluate(() => window.VC.advance(0));
}

before(async () => {
  if (why) return;
  srv = await H.serve([path.join(H.ROOT, 'tests/gui/page/terminput_fixture')]);
  browser = await H.launch();
});
after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.close();
  assert.deepEqual(problems, []);
});

const opt = { skip: why || false };
const calls = (m) => page.evaluate((m) => window.__calls.filter((c) => !m || c[0] === m), m);
const clear = () => page.evaluate(() => { window.__calls.length = 0; });
// The viewport point of a cell of a pane (its column's middle, its row's middle).
const cellAt = (id, col, r) => page.evaluate(([id, col, r]) => {
  const el = document.getElementById(id);
  const row = el.querySelectorAll('.grow')[r].getBoundingClientRect();
  const cw = window.T.gridMetrics(el).cw;
  return { x: row.left + (col + 0.5) * cw, y: row.top + row.height / 2 };
}, [id, col, r]);

// A drag from the left edge of one cell to the right edge of another.
async function dragCells(id, [c0, r0], [c1, r1]) {
  const a = await cellAt(id, c0, r0);
  const b = await cellAt(id, c1, r1);
  await page.mouse.move(a.x - 3, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x + 3, b.y, { steps: 3 });
  await page.mouse.up();
}

test('keys: page-wide shortcuts first, then every other key to sess.keypress in order', opt, async () => {
  await fresh();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'termin', 'the hidden input holds the focus');
  await clear();
  await page.keyboard.type('ls');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+1');
  await page.keyboard.press('Control+c');
  await page.keyboard.press('Control+Shift+X');
  await page.keyboard.press('F1');
  await page.keyboard.press('Shift+F1');
  await page.keyboard.press('Shift');
  const sent = (await calls('sess.keypress')).map((c) => [c[1], c[2], c[3].k, c[3].c, c[3].s]);
  assert.deepEqual(sent, [
    ['local', '1', 'l', false, false],
    ['local', '1', 's', false, false],
    ['local', '1', 'Enter', false, false],
    ['local', '1', 'c', true, false],
    ['local', '1', 'F1', false, false],
  ]);
  const s = await page.evaluate(() => ({ acts: S.acts, helps: S.helps, typed: document.getElementById('termin').value }));
  assert.deepEqual(s.acts, ['tabGo'], 'Ctrl+1 went to the page, never to the session');
  assert.equal(s.helps, 1);
  assert.equal(s.typed, '', 'sent keys never stay in the input');
  assert.equal((await calls('sess.key')).length, 0);

  // The hidden input sits on the cursor cell, two cells wide.
  const r = await page.evaluate(() => {
    const a = document.querySelector('#p1 .gcur').getBoundingClientRect();
    const b = document.getElementById('termin').getBoundingClientRect();
    return { a: [a.left, a.top, a.width * 2, a.height], b: [b.left, b.top, b.width, b.height] };
  });
  assert.deepEqual(r.b.map(Math.round), r.a.map(Math.round));

  // Enter to a device whose link is down wakes it and types nothing; the daemon is hurried
  // once a second at most while signaling is gone.
  await clear();
  await page.evaluate(() => { S.down.add('local'); S.gone.add('local'); });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await page.keyboard.type('x');
  await page.evaluate(() => window.VC.advance(1000));
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => S.knocked), ['local', 'local', 'local']);
  assert.equal((await calls('sess.keypress')).length, 0);
  assert.equal((await calls('daemon.hurry')).length, 2);
  await page.evaluate(() => { S.down.clear(); S.gone.clear(); });

  // Ctrl+Shift+K clears the active session; a failed send shows the program's message.
  await page.evaluate(() => { window.__answers['sess.keypress'] = { reject: 'sess.keypress: "1" 를 모른다' }; });
  await page.keyboard.press('Control+Shift+K');
  await page.keyboard.press('q');
  await H.until(() => page.evaluate(() => S.shown.length), 'the failure note');
  assert.deepEqual((await calls('sess.clearbuf')).map((c) => c.slice(1)), [['local', '1']]);
  assert.deepEqual(await page.evaluate(() => S.shown), ['sess.keypress: "1" 를 모른다']);
  await page.close();
});

test('composition: one sess.key for the composed text, the repeated prefix cut, a log of kinds and lengths', opt, async () => {
  await fresh();
  await clear();
  await cdp.send('Input.imeSetComposition', { text: 'ㅎ', selectionStart: 1, selectionEnd: 1 });
  const marked = await page.evaluate(() => [document.getElementById('p1').classList.contains('composing'),
    window.TI.composing('local:1')]);
  assert.deepEqual(marked, [true, true], 'the pane shows it is composing');
  await cdp.send('Input.imeSetComposition', { text: '하', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.imeSetComposition', { text: '한', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.insertText', { text: '한' });
  await H.until(async () => (await calls('sess.key')).length, 'the composed text');
  // An input method that repeats the composed text at the head of the next input.
  await page.evaluate(() => {
    const i = document.getElementById('termin');
    i.value = '한글';
    i.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: '한글' }));
  });
  await page.evaluate(() => window.VC.advance(600));
  const sent = (await calls()).filter((c) => c[0] !== 'app.log');
  assert.deepEqual(sent.map((c) => c.slice(0, 4)), [['sess.key', 'local', '1', '한'], ['sess.key', 'local', '1', '글']]);
  assert.equal(await page.evaluate(() => document.getElementById('p1').classList.contains('composing')), false);
  const logs = (await calls('app.log')).map((c) => c[1]);
  const ime = logs.filter((l) => l.startsWith('ime: cs'));
  assert.equal(ime.length, 1, logs.join('\n'));
  assert.match(ime[0], /^ime: cs cu:1 in\.insertCompositionText:1 .*ce:1/);
  assert.ok(logs.some((l) => l === 'ime: repeated prefix cut len=1 left=1'), logs.join('\n'));
  for (const l of logs) assert.doesNotMatch(l, /[ㄱ-ㅎ가-힣]/, 'no typed text in any log line: ' + l);
  await page.close();
});

test('paste: text, a picture, the paste button, and a log line without the contents', opt, async () => {
  await fresh();
  await clear();
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'secret text');
    document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    const pic = new DataTransfer();
    pic.items.add(new File([new Uint8Array([137, 80, 78, 71])], 'shot.png', { type: 'image/png' }));
    document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: pic, bubbles: true, cancelable: true }));
    // Text pasted into the hidden input goes by the input's own event.
    const i = document.getElementById('termin');
    i.value = 'in the input';
    i.dispatchEvent(new InputEvent('input', { inputType: 'insertFromPaste' }));
    // A paste aimed at another field is not the session's.
    const o = document.getElementById('other');
    const dt2 = new DataTransfer();
    dt2.setData('text/plain', 'for the field');
    o.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt2, bubbles: true, cancelable: true }));
  });
  await H.until(async () => (await calls('sess.pasteImage')).length, 'the picture');
  await page.click('#kb button[data-tool="paste"]');
  const sent = (await calls()).filter((c) => c[0] !== 'app.log' && c[0] !== 'sess.mcp' && c[0] !== 'overlay.tool');
  assert.deepEqual(sent, [
    ['sess.paste', 'local', '1', 'secret text'],
    ['sess.paste', 'local', '1', 'in the input'],
    ['sess.pasteImage', 'local', '1', 'iVBORw=='],
    ['sess.pasteClip', 'local', '1'],
  ]);
  const logs = (await calls('app.log')).map((c) => c[1]).filter((l) => l.startsWith('paste:'));
  assert.equal(logs.length, 3);
  assert.match(logs[0], /^paste: focus=termin sess=1 mode=sess kinds=text\/plain/);
  assert.match(logs[1], /kinds=Files,file:image\/png/);
  for (const l of logs) assert.doesNotMatch(l, /secret|field/);
  // With no session to go to, the paste button says so.
  await page.evaluate(() => { S.act = ''; });
  await page.click('#kb button[data-tool="paste"]');
  assert.deepEqual(await page.evaluate(() => S.shown), ['갈 세션이 없습니다']);
  await page.close();
});

test('pointer: a drag in a shell copies the selection, a click opens a link, a program gets press and release', opt, async () => {
  await fresh();
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.base });
  await clear();
  await dragCells('p1', [0, 1], [4, 1]);
  await H.until(() => page.evaluate(() => window.TI.copyNote('local:1')), 'the copy note');
  assert.equal(await page.evaluate(() => window.TI.copyNote('local:1')), '복사했습니다');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'hello');
  await page.evaluate(() => window.VC.advance(3000));
  assert.equal(await page.evaluate(() => window.TI.copyNote('local:1')), '', 'the note goes after 3 s');

  // A click on a link opens it; a trailing full stop is not part of it.
  const l = await cellAt('p1', 10, 0);
  await page.mouse.click(l.x, l.y);
  // A loopback link of a session on another device opens on that device.
  const r = await cellAt('p3', 12, 0);
  await page.mouse.click(r.x, r.y);
  assert.deepEqual((await calls('app.openURL')).map((c) => c[1]),
    ['https://example.com/a_b', 'http://box.vantrel.internal:8080/x?y=1']);
  assert.equal(await page.evaluate(() => S.act), 'box:3', 'the press made the pane active');
  assert.equal((await calls('sess.mouse')).length, 0);

  // A plain click in a full-screen program that asked for the mouse: a press, then a release.
  const m = await cellAt('p2', 3, 1);
  await page.mouse.click(m.x, m.y);
  await H.until(async () => (await calls('sess.mouse')).filter((c) => c[3].b === 'left').length >= 2, 'press and release');
  const ms = (await calls('sess.mouse')).filter((c) => c[3].b === 'left').map((c) => [c[1], c[2], c[3].x, c[3].y, c[3].b, c[3].k]);
  assert.deepEqual(ms, [['local', '2', 3, 1, 'left', ''], ['local', '2', 3, 1, 'left', 'release']]);
  // Its selection is not copied on release; Ctrl+C copies it, and never reaches the program.
  await page.evaluate(() => navigator.clipboard.writeText('before'));
  await dragCells('p2', [0, 0], [3, 0]);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'before');
  await clear();
  await page.keyboard.press('Control+c');
  await H.until(() => page.evaluate(() => window.TI.copyNote('local:2')), 'the copy');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'menu');
  assert.equal((await calls('sess.keypress')).length, 0);
  await page.close();
});

test('wheel and hover over a program that asked for the mouse: wheel gestures, one hover request at a time', opt, async () => {
  await fresh({ 'sess.mouse': { hold: true } });
  const c = await cellAt('p2', 5, 2);
  await page.mouse.move(c.x, c.y);
  await clear();
  await page.mouse.wheel(0, -100);
  await H.until(async () => (await calls('sess.mouse')).length, 'the wheel');
  let ms = (await calls('sess.mouse')).map((x) => [x[3].x, x[3].y, x[3].b, x[3].k]);
  assert.deepEqual(ms, [[5, 2, 'wheelup', '']]);
  // Settle what is waiting (the first hover and the wheel) before the hover run.
  await page.evaluate(() => { window.__held.forEach((h, i) => window.__settle(i, null)); window.__held.length = 0; });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await clear();
  // Hover: the first move is sent, the next ones wait and only the latest goes after it.
  for (const col of [6, 7, 8, 9]) {
    const p = await cellAt('p2', col, 2);
    await page.mouse.move(p.x, p.y);
  }
  ms = (await calls('sess.mouse')).map((x) => [x[3].x, x[3].b, x[3].k]);
  assert.deepEqual(ms, [[6, 'none', 'motion']]);
  const heldAt = await page.evaluate(() => window.__held.length);
  await page.evaluate((i) => window.__settle(i, null), heldAt - 1);
  await H.until(async () => (await calls('sess.mouse')).length === 2, 'the waiting position');
  ms = (await calls('sess.mouse')).map((x) => [x[3].x, x[3].b, x[3].k]);
  assert.deepEqual(ms, [[6, 'none', 'motion'], [9, 'none', 'motion']]);
  // The same cell again sends nothing.
  const p = await cellAt('p2', 9, 2);
  await page.mouse.move(p.x + 1, p.y);
  assert.equal((await calls('sess.mouse')).length, 2);
  await page.close();
});

test('history: a shell pane asks for its first page, and asks nothing more while its top is reached', opt, async () => {
  await fresh({ 'sess.scrollback': { l: [{ s: [{ t: 'old line', w: 8 }] }, { s: [{ t: 'older', w: 5 }] }], b: 8, top: true, back: 1 } });
  await H.until(async () => (await calls('sess.scrollback')).length, 'the first page');
  const asked = (await calls('sess.scrollback')).map((c) => c.slice(1));
  assert.deepEqual(asked, [['local', '1', 1], ['box', '3', 1]], 'one request per shell, none for the full-screen program');
  await H.until(() => page.evaluate(() => document.querySelectorAll('#p1 .grow').length === 6), 'the held lines drawn');
  await page.evaluate(() => window.setFrame('local:1', { c: 60, r: 4, b: 10, g: 1, x: 2, y: 3, v: true,
    l: [{ s: [{ t: 'a', w: 1 }] }, { s: [{ t: 'b', w: 1 }] }, { s: [] }, { s: [{ t: '$ ', w: 2 }] }] }));
  await page.evaluate(() => { document.getElementById('p1').scrollTop = 0; });
  await page.evaluate(() => window.TI.scrolled('local:1'));
  assert.equal((await calls('sess.scrollback')).length, 2, 'the top is reached: nothing more is asked');
  await page.close();
});

test('snippets: saved ones and the device\'s commands, Enter types the chosen one, a saved line is cleaned', opt, async () => {
  await fresh();
  await page.evaluate(() => localStorage.setItem('vl.snippets', JSON.stringify(['docker ps -a', 7, 'git stash list'])));
  await page.click('#kb .kbsnip');
  await H.until(() => page.evaluate(() => document.querySelectorAll('.sniprow').length === 5), 'both lists');
  const rows = await page.evaluate(() => [...document.querySelectorAll('.sniprow .snipt')].map((e) => e.textContent));
  assert.deepEqual(rows, ['docker ps -a', 'git stash list', 'git status', 'make test', 'git log --oneline']);
  assert.match(await page.evaluate(() => document.querySelector('.sniphead').textContent), /이 PC 에서 친 명령/);
  await page.keyboard.type('GIT');
  await page.keyboard.press('ArrowDown');
  await clear();
  await page.keyboard.press('Enter');
  assert.deepEqual((await calls('sess.key')).map((c) => c.slice(1)), [['local', '1', 'git status']]);
  assert.equal(await page.evaluate(() => document.querySelector('.snipbox')), null);
  // "+ 추가" with a text of several lines stores one line, and the dialog comes back with the search.
  await page.click('#kb .kbsnip');
  await page.keyboard.type('zz');
  await page.click('.snipbox [data-b="add"]');
  await page.evaluate(() => { document.querySelector('.ask input').value = 'ls -l\n\t| wc -l\r\n'; });
  await page.click('.ask button.primary');
  await H.until(() => page.evaluate(() => document.querySelector('.snipq') && document.querySelector('.snipq').value === 'zz'), 'the dialog again');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('vl.snippets'))),
    ['docker ps -a', 'git stash list', 'ls -l | wc -l']);
  assert.equal((await calls('sess.history')).length, 1, 'the commands are read once per opening');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.querySelector('.snipbox')), null);
  await page.close();
});

test('the MCP switch on an old session server opens a session named MCP and asks again at 4, 10 and 20 s', opt, async () => {
  await fresh({ 'sess.mcpset': { reject: 'sess.mcpset: 모르는 문이다' } });
  await H.until(() => page.evaluate(() => document.querySelector('#kb .kbmcp').title.includes('등록 —')), 'the state');
  assert.equal(await page.evaluate(() => document.querySelector('#kb .kbmcp').title),
    'vantrel MCP 등록 — 이 PC 의 클로드가 vantrel(기기 이름·주소)를 씁니다');
  await clear();
  await page.click('#kb .kbmcp');
  await H.until(() => page.evaluate(() => S.sessions.length), 'the MCP session');
  assert.deepEqual(await page.evaluate(() => S.sessions), [['local', 'MCP', '', 'claude mcp add vantrel -- vantrel mcp']]);
  assert.deepEqual(await page.evaluate(() => S.shown), ['이 PC 에 MCP 를 등록하는 중…']);
  const asks = [];
  for (const step of [3999, 1, 6000, 10000]) {
    await page.evaluate((ms) => window.VC.advance(ms), step);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    asks.push((await calls('sess.mcp')).length);
  }
  assert.deepEqual(asks, [0, 1, 2, 3]);
  // A server that does not know sess.mcp at all: the switch dims, says so in its tooltip, and a
  // click shows the old-server text.
  await page.evaluate(() => { window.__answers['sess.mcp'] = { reject: 'sess.mcp: 모르는 문' }; });
  await page.click('#kb .kbmcp');
  await page.evaluate(() => window.VC.advance(4000));
  await H.until(() => page.evaluate(() => document.querySelector('#kb .kbmcp').classList.contains('dim')), 'the old state');
  const old = await page.evaluate(() => document.querySelector('#kb .kbmcp').title);
  assert.match(old, /^vantrel MCP — 이 PC 의 세션 서버가 옛 판이라/);
  await page.evaluate(() => { S.shown.length = 0; });
  await page.click('#kb .kbmcp');
  assert.deepEqual(await page.evaluate(() => S.shown), [old.slice('vantrel MCP — '.length)]);
  await page.close();
});

test('ink tools: overlay.tool only on change, with the tool bar\'s box; Escape turns the tool off', opt, async () => {
  await fresh();
  await clear();
  await page.click('#kb button[data-tool="pen"]');
  await page.evaluate(() => window.TI.keybar(document.getElementById('kb')));
  await page.evaluate(() => window.TI.resized());
  let t = (await calls('overlay.tool')).map((c) => c[1]);
  assert.equal(t.length, 1, 'the same message is sent once');
  assert.equal(t[0].tool, 'pen');
  const box = await page.evaluate(() => {
    const r = document.querySelector('#kb .kbink').getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height, cw: document.documentElement.clientWidth };
  });
  assert.deepEqual({ x: t[0].x, y: t[0].y, w: t[0].w, h: t[0].h, cw: t[0].cw }, box);
  assert.equal(await page.evaluate(() => document.querySelector('#kb button[data-tool="clear"]').classList.contains('dead')), true,
    'clear is inactive without marks');
  await page.keyboard.press('Escape');
  t = (await calls('overlay.tool')).map((c) => c[1]);
  assert.deepEqual(t[1], { tool: '' });
  assert.deepEqual(await page.evaluate(() => S.acts), ['inkOff']);
  await page.evaluate(() => window.TI.onEvent('inkMarks', { n: 2 }));
  assert.equal(await page.evaluate(() => document.querySelector('#kb button[data-tool="clear"]').classList.contains('hot')), true);
  await page.click('#kb button[data-tool="clear"]');
  assert.equal((await calls('overlay.clear')).length, 1);
  await page.close();
});

test('sessClip: the text of a watched session reaches the clipboard', opt, async () => {
  await fresh();
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.base });
  await page.evaluate(() => window.TI.onEvent('sessClip', { sid: '9', t: 'not watched' }));
  await page.evaluate(() => window.TI.onEvent('sessClip', { sid: '2', t: 'from the program' }));
  await H.until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'from the program', 'the clip');
  await page.close();
});

test('pointer: output scrolling under a still pointer extends a drag, and a released selection moves with the content', opt, async () => {
  // No held history: the pane shows the live screen alone, so its rows stay where they are.
  await fresh({ 'sess.scrollback': null });
  const a = await cellAt('p1', 0, 0);
  const b = await cellAt('p1', 4, 1);
  await page.mouse.move(a.x - 3, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x + 3, b.y, { steps: 2 });
  assert.deepEqual(await page.evaluate(() => window.T.gridSelRange('local:1')), { r0: 10, c0: 0, r1: 11, c1: 5 });
  // Two lines of output scroll the screen up while the pointer stays put: the end is re-read
  // under the pointer before the frame is drawn, so it now stands two lines further on.
  const rows = (n) => Array.from({ length: 4 }, (_, i) => ({ s: [{ t: 'out ' + (n + i), w: 5 + String(n + i).length }] }));
  await page.evaluate((l) => window.setFrame('local:1', { c: 60, r: 4, b: 12, g: 1, x: 2, y: 3, v: true, l }), rows(12));
  assert.deepEqual(await page.evaluate(() => window.T.gridSelRange('local:1')), { r0: 10, c0: 0, r1: 13, c1: 5 });
  const sel = await page.evaluate(() => Array.from(document.querySelectorAll('#p1 .grow')).map((r) => !!r.querySelector('.sel')));
  assert.deepEqual(sel, [true, true, false, false], 'the drawn selection ends under the pointer');
  await page.mouse.up();
  assert.equal(await page.evaluate(() => window.T.gridDragging()), false);
  // After the release both ends are absolute: more output moves the selection with its lines.
  await page.evaluate((l) => window.setFrame('local:1', { c: 60, r: 4, b: 13, g: 1, x: 2, y: 3, v: true, l }), rows(13));
  assert.deepEqual(await page.evaluate(() => window.T.gridSelRange('local:1')), { r0: 10, c0: 0, r1: 13, c1: 5 });
  await page.close();
});

test('scrolling: Shift+PageUp pans a full-screen program and pages a shell; a drag past the edge scrolls every 30 ms', opt, async () => {
  const held = Array.from({ length: 10 }, (_, i) => ({ s: [{ t: 'line ' + i, w: 5 + String(i).length }] }));
  await fresh({ 'sess.scrollback': { l: held, b: 0, top: true, back: 1 } });
  await H.until(() => page.evaluate(() => document.querySelectorAll('#p1 .grow').length === 14), 'the held lines');
  await page.evaluate(() => { document.getElementById('p1').scrollTop = 0; });
  await page.keyboard.press('Shift+PageDown');
  const paged = await page.evaluate(() => document.getElementById('p1').scrollTop);
  const ch = await page.evaluate(() => window.T.gridMetrics(document.getElementById('p1')).ch);
  assert.equal(Math.round(paged), Math.round(await page.evaluate(() => document.getElementById('p1').clientHeight) - ch),
    'a page is the client height less one row');

  // A drag that leaves the pane's bottom by 50 px scrolls 3 rows a tick, and stops when the
  // pointer comes back.
  await page.evaluate(() => { document.getElementById('p1').scrollTop = 0; });
  const a = await cellAt('p1', 1, 0);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  const box = await page.evaluate(() => document.getElementById('p1').getBoundingClientRect().bottom);
  await page.mouse.move(a.x, box + 50);
  const tops = [];
  for (let i = 0; i < 2; i++) {
    await page.evaluate(() => window.VC.advance(30));
    tops.push(await page.evaluate(() => document.getElementById('p1').scrollTop));
  }
  await page.mouse.move(a.x, box - 10);
  await page.evaluate(() => window.VC.advance(90));
  tops.push(await page.evaluate(() => document.getElementById('p1').scrollTop));
  await page.mouse.up();
  assert.deepEqual(tops.map(Math.round), [3 * ch, 6 * ch, 6 * ch].map(Math.round));
  const rg = await page.evaluate(() => window.T.gridSelRange('local:1'));
  assert.ok(rg.r1 > rg.r0 + 5, 'the selection grew with the scroll: ' + JSON.stringify(rg));

  // In a full-screen program Shift+PageUp moves its view by its rows less one.
  await clear();
  const m = await cellAt('p2', 1, 1);
  await page.mouse.click(m.x, m.y);
  await page.keyboard.press('Shift+PageUp');
  await page.keyboard.press('Shift+PageDown');
  assert.deepEqual((await calls('sess.pan')).map((c) => c.slice(1)), [['local', '2', -3], ['local', '2', 3]]);
  await page.close();
});
