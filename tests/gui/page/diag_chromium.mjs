// The diagnostics page in headless Chromium on a stand-in bridge: the peers, the now row and
// the graph from recorded rings, the history from records, the whole device's events, samples
// and peer requests pushed as events, the speed test with the relay question, the connect
// button, the log export's messages and the warning band; screenshots for a person.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as H from './harness.mjs';

const why = H.missing();
const S = H.suite(why, before, after);
const until = H.until;

const MIN = 60000;
// The page's clock stands at noon, so that the records of the last hour are all of today.
const NOW = new Date(2026, 11, 19, 12, 0, 0).getTime();

const model = () => ({
  devices: [
    { device_id: 'me', name: 'desk', self: true, online: true, status: 'self' },
    { device_id: 'nas', name: 'nas<1>', online: true, status: 'relay', status_label: 'relay 로', short_label: 'relay',
      since: new Date(NOW - 125000).toISOString(), can_open: true, can_close: true },
    { device_id: 'lap', name: 'laptop', online: true, status: 'p2p', short_label: 'P2P', since: new Date(NOW - 3600000).toISOString() },
    { device_id: 'old', name: 'oldbox', online: true, status: 'offline', can_open: true },
    { device_id: 'gone', name: 'gone', online: false, status: 'offline' },
  ],
});

// 151 samples of the last five minutes on one tunnel, its path moved from the relay after 60,
// the last check unanswered.
function ring(tun, { rx = 2.5e6, tx = 4e5, end } = {}) {
  const out = [];
  for (let i = 0; i <= 150; i++) {
    out.push({ t: end - (150 - i) * 2000, rx: rx * (1 + Math.sin(i / 9) / 2), tx, rx_peak: rx * 3, tx_peak: tx * 2,
      rtt: 23.6, checks: i, answers: i === 150 ? i - 1 : i, path: i < 60 ? 'relay' : 'hole_punch', tun });
  }
  return out;
}
const rings = () => ({ every_ms: 2000, points: 150, rings: { nas: ring('T9', { end: NOW }), lap: ring('L1', { rx: 9e4, tx: 9e4, end: NOW }).slice(100) } });

const recs = () => ({
  nas: [
    { kind: 'tunnel', by: 'me', peer: 'nas', tun: 'T1', t: NOW - 40 * MIN, life: 20 * MIN, paths: ['hole_punch'], peak_down: 5e6, peak_up: 1e6, end: 'route_lost' },
    { kind: 'ice', by: 'me', peer: 'nas', tun: 'T9', t: NOW - 20 * MIN, result: { ok: true, path: 'relay', ms: 900 } },
    { kind: 'switch', by: 'me', peer: 'nas', tun: 'T9', t: NOW - 3 * MIN, path: 'hole_punch' },
  ],
  '*': [
    { kind: 'host', by: 'me', t: NOW - 45 * MIN, what: 'standby_in' },
    { kind: 'host', by: 'me', t: NOW - 38 * MIN, what: 'wake' },
    { kind: 'death', by: 'me', peer: 'nas', tun: 'T1', t: NOW - 40 * MIN, cause: 'route_lost' },
    { kind: 'host', by: 'me', t: NOW - 2 * MIN, what: 'net_move', detail: 'eth0 10.1.1.2 → wlan0=10.9.9.9 via 10.9.9.1; x' },
  ],
});

// diag.records answered per key from REC, only what is newer than `since`.
const records = (on = true) => `(() => {
  const rec = ${JSON.stringify(recs())};
  const inner = window.vantrel;
  window.vantrel = (m, ...a) => {
    if (m !== 'diag.records') return inner(m, ...a);
    window.__calls.push([m, ...a]);
    const list = (rec[a[0] || '*'] || []).filter((r) => r.t > a[1]);
    return Promise.resolve({ on: ${on}, records: list });
  };
})();`;

async function open(query = '', answers = {}, on = true) {
  const page = await S.browser.newPage({ viewport: { width: 1100, height: 760 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/favicon/.test(m.location().url || '')) problems.push('console: ' + m.text());
  });
  await page.clock.setFixedTime(NOW);
  await page.addInitScript(H.standIn({ 'daemon.state': model(), 'diag.rings': rings(), ...answers }));
  await page.addInitScript(records(on));
  await page.goto(S.srv.base + 'd.html' + query);
  page.problems = problems;
  return page;
}

const calls = (page, method) => page.evaluate((m) => window.__calls.filter((c) => c[0] === m), method);
const push = (page, name, payload) => page.evaluate(([n, p]) => window.__vlEvent(n, p), [name, payload]);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const shot = (page, name) => page.screenshot({ path: path.join(S.shots, name + '.png') });

test('a peer: the list, the now row, the graph and its history', { skip: why || false }, async () => {
  const page = await open('?peer=nas');
  await until(async () => (await page.title()).includes('nas'), 'the title');
  assert.equal(await page.title(), 'vantrel 진단 — desk · nas<1>');
  const side = await page.$$eval('#dside .drow', (r) => r.map((e) => [e.dataset.peer, e.textContent, e.querySelector('.pdot').className]));
  assert.deepEqual(side, [
    ['nas', 'nas<1>relay', 'pdot up'], ['lap', 'laptopP2P', 'pdot up'], ['old', 'oldbox—', 'pdot on'],
    ['gone', 'gone꺼짐', 'pdot off'], ['*', '기기 사건', 'pdot all']]);
  assert.ok((await page.$eval('#dside .drow.sel', (e) => e.dataset.peer)) === 'nas');
  const now = await text(page, '#nowrow');
  // The loss counts the checks since the path changed: one of 90.
  for (const part of ['nas<1>', 'relay', 'RTT', '24 ms', 'packet 손실', '1.1%', '연결된 지', '2분 5초', '지금', '↑ 3.20 Mbps']) {
    assert.ok(now.includes(part), part + ' in ' + now);
  }
  assert.equal(await page.$eval('#nloss', (e) => e.title), '최근 5분 · 길 점검 packet 90개 중 1개가 응답 없음');
  assert.equal(await page.$('#connbtn'), null);
  // The graph: one run over the window, its scale and the path change as a mark.
  assert.equal(await page.$$eval('#graph path.rx', (l) => l.length), 1);
  assert.deepEqual(await page.$$eval('#graph .marklab', (l) => l.map((e) => e.textContent)), ['relay → P2P']);
  assert.equal(await page.$$eval('#graph .gap', (l) => l.length), 0);
  // History: the live tunnel, and the one whose route was lost while the device slept.
  await until(async () => (await page.$$('#hist tbody tr')).length === 2, 'two history lines');
  const rows = await page.$$eval('#hist tbody tr', (l) => l.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.equal(rows[0][2], 'relay → P2P');
  assert.equal(rows[0][4], '지금 살아 있음');
  assert.match(rows[0][1], /^20분 \d+초$/);
  assert.equal(rows[0][3], '↓ 60.0 ↑ 6.40');
  assert.deepEqual(rows[1].slice(1), ['20분 0초', 'P2P', '↓ 40.0 ↑ 8.00', '끊김 — 절전']);
  assert.equal(await page.$eval('#hist tbody tr:nth-child(2) td:last-child', (e) => e.className), 'warn');
  assert.equal(await text(page, '#histhead'), '이력 — 연결마다 한 줄');
  assert.ok((await text(page, '.hday')).startsWith('▾ 오늘 · 2줄'));
  assert.equal(await page.$eval('#recnote', (e) => e.hidden), true);
  await shot(page, 'diag-peer');
  // A day closes and opens again by its heading.
  await page.click('.hday');
  await until(async () => (await page.$$('#hist tbody tr')).length === 0, 'the day closed');
  await page.click('.hday');
  await until(async () => (await page.$$('#hist tbody tr')).length === 2, 'the day open');
  // Records asked from the start for the peer and for the whole device.
  const asked = await calls(page, 'diag.records');
  assert.deepEqual(asked.slice(0, 2), [['diag.records', 'nas', 0], ['diag.records', '', 0]]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the whole device, samples and peer requests pushed, and recording off', { skip: why || false }, async () => {
  const page = await open('', {}, false);
  await until(async () => (await page.title()) === 'vantrel 진단 — desk', 'the title');
  assert.equal(await text(page, '#nowrow'), '이 기기 전체 — desk그래프는 모든 피어의 합');
  assert.equal(await page.$eval('#proberow', (e) => e.hidden), true);
  assert.equal(await text(page, '#histhead'), '사건 — 절전 · 망 이동 · 인터넷 끊김 · 서버 끊김');
  await until(async () => (await page.$$('#hist tbody tr')).length > 0, 'device events');
  const rows = await page.$$eval('#hist tbody tr', (l) => l.map((r) => [...r.cells].slice(1).map((c) => c.textContent)));
  assert.deepEqual(rows[0], ['—', '망 이동 → wlan0 10.9.9.9']);
  assert.deepEqual(rows[1], ['7분 0초', '절전']);
  assert.deepEqual(await page.$$eval('#graph .marklab', (l) => l.map((e) => e.textContent)), ['망 이동 → wlan0 10.9.9.9']);
  assert.equal(await text(page, '#recnote'), '진단 기록이 꺼져 있습니다 — 설정 창 「진단 기록」에서 켭니다. 그래프(최근 5분)는 꺼져 있어도 보입니다.');
  await shot(page, 'diag-device');

  // A peer without samples: an empty, shaded graph with the sentence, the connect button.
  await page.click('#dside .drow[data-peer="old"]');
  await until(async () => (await page.title()).endsWith('oldbox'), 'oldbox picked');
  assert.equal(await page.$$eval('#graph .gap', (l) => l.length), 1);
  assert.equal(await text(page, '#graph .none'), '최근 5분에 이 피어와 터널이 없었습니다');
  assert.equal(await text(page, '#connbtn'), '연결');
  // A sample arrives for it: one run now, no sentence.
  await push(page, 'diag', { peer: 'old', point: { t: NOW, rx: 1e6, tx: 1e5, tun: 'O1', path: 'lan', checks: 1, answers: 1 } });
  await push(page, 'diag', { peer: 'old', point: { t: NOW + 1, rx: 1e6, tx: 1e5, tun: 'O1', path: 'lan', checks: 2, answers: 2 } });
  assert.equal(await page.$$eval('#graph path.rx', (l) => l.length), 1);
  assert.equal(await page.$('#graph .none'), null);
  // The window asked for another peer.
  await push(page, 'diagPeer', 'lap');
  await until(async () => (await page.title()).endsWith('laptop'), 'laptop picked');
  await push(page, 'diagPeer', '');
  await until(async () => (await page.title()) === 'vantrel 진단 — desk', 'back to the device');
  // The engine down, and back with a state.
  await push(page, 'down', 'daemon is not running');
  assert.equal(await text(page, '#band'), '엔진에 닿지 못했습니다 — daemon is not running');
  await push(page, 'state', model());
  assert.equal(await page.$eval('#band', (e) => e.hidden), true);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the speed test: asked first on the relay, at once otherwise, failures told', { skip: why || false }, async () => {
  const R = { dir: 'down', rate: 5e6, ms: 10000 };
  const page = await open('?peer=nas', { 'diag.probe': { hold: true } });
  await until(async () => (await page.title()).includes('nas'), 'nas');
  assert.equal(await page.$eval('#probebtn', (e) => e.title), '방향마다 최대 10초 · 30MB');
  await page.click('#probebtn');
  assert.equal(await page.$eval('#relayask', (e) => e.hidden), false);
  assert.equal(await page.$eval('#relaytext', (e) => e.innerHTML), '지금 길은 <b>relay</b> 입니다. 방향마다 최대 10초 · 30MB 를 흘리고, 그동안 다른 통신이 느려집니다.');
  await page.click('#relayno');
  assert.deepEqual(await calls(page, 'diag.probe'), []);
  await page.click('#probebtn');
  await page.click('#relayyes');
  await until(async () => (await calls(page, 'diag.probe')).length === 1, 'down asked');
  assert.equal(await text(page, '#probeout'), '받기 측정 중…');
  assert.equal(await page.$eval('#probebtn', (e) => e.disabled), true);
  await page.evaluate((r) => window.__settle(0, r), { ...R, rough: true });
  await until(async () => (await calls(page, 'diag.probe')).length === 2, 'up asked');
  assert.equal(await text(page, '#probeout'), '받기 약 40.0 Mbps · 보내기 측정 중…');
  await page.evaluate((r) => window.__settle(1, r), { ...R, dir: 'up', rate: 3.75e6, capped: true });
  await until(async () => !(await page.$eval('#probebtn', (e) => e.disabled)), 'done');
  assert.equal(await text(page, '#probeout'), '받기 약 40.0 Mbps · 보내기 30.0 Mbps 이상');
  assert.deepEqual((await calls(page, 'diag.probe')).map((c) => c.slice(1)), [['nas', 'down'], ['nas', 'up']]);
  // A peer on P2P starts at once; a failure ends the test with its text.
  await page.click('#dside .drow[data-peer="lap"]');
  await page.click('#probebtn');
  assert.equal(await page.$eval('#relayask', (e) => e.hidden), true);
  await until(async () => (await calls(page, 'diag.probe')).length === 3, 'lap asked');
  await page.evaluate(() => window.__settle(2, null, 'probe: busy'));
  await until(async () => (await text(page, '#probeout')).includes('busy'), 'the failure');
  assert.equal(await text(page, '#probeout'), '속도 테스트가 못 끝났습니다: probe: busy');
  // Going back to nas shows its stored results.
  await page.click('#dside .drow[data-peer="nas"]');
  assert.equal(await text(page, '#probeout'), '받기 약 40.0 Mbps · 보내기 30.0 Mbps 이상');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the connect button and the log export', { skip: why || false }, async () => {
  const page = await open('?peer=old', { 'daemon.tunnel': { reject: '<없는 기기>' }, 'app.exportLogs': { hold: true } });
  await until(() => page.$('#connbtn'), 'the button');
  await page.click('#connbtn');
  await until(async () => (await text(page, '#nowrow')).includes('없는 기기'), 'the refusal');
  assert.deepEqual((await calls(page, 'daemon.tunnel'))[0], ['daemon.tunnel', 'oldbox', true]);
  assert.equal(await text(page, '#connbtn'), '연결');
  assert.equal(await text(page, '.nerr'), '<없는 기기>');
  // Pressed and still waiting: "연결 중…" for the hold.
  await page.evaluate(() => { window.__answers['daemon.tunnel'] = { hold: true }; });
  await page.click('#connbtn');
  assert.equal(await text(page, '#connbtn'), '연결 중…');
  assert.equal(await page.$eval('#connbtn', (e) => e.disabled), true);

  for (const [answer, reject, want] of [
    [{ daemon: true, diag: 4, dir: '/home/u/.local/state/vantrel', why: '' }, '', '로그와 진단 기록(지금까지)을 이 폴더에 담았습니다'],
    [{ daemon: true, diag: 0, dir: '/d', why: '' }, '', '로그(지금까지)를 이 폴더에 담았습니다'],
    [{ daemon: false, diag: 0, dir: '/d', why: 'daemon is not running' }, '', '데몬 로그를 못 가져왔습니다 — 창 로그만 있습니다'],
    [null, '폴더를 못 열었습니다: <x>', '폴더를 못 열었습니다: <x>'],
  ]) {
    const n = (await calls(page, 'app.exportLogs')).length;
    await page.click('#logbtn');
    await until(async () => (await calls(page, 'app.exportLogs')).length === n + 1, 'the export asked');
    const held = await page.evaluate(() => window.__held.filter((h) => h.method === 'app.exportLogs').length - 1);
    await page.evaluate(([i, a, r]) => window.__settle(window.__held.reduce((o, h, j) => (h.method === 'app.exportLogs' ? [...o, j] : o), [])[i], a, r), [held, answer, reject]);
    await until(async () => (await text(page, '#logmsg')) === want, want);
    if (answer && answer.daemon) assert.equal(await page.$eval('.ddir', (e) => e.title), answer.dir);
  }
  await shot(page, 'diag-connect');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a daemon that is not there: the band at start, an empty page that still works', { skip: why || false }, async () => {
  const page = await open('', { 'daemon.state': { reject: 'daemon is not running' }, 'diag.rings': { reject: 'x' } });
  await until(async () => !(await page.$eval('#band', (e) => e.hidden)), 'the band');
  assert.equal(await text(page, '#band'), '엔진에 닿지 못했습니다 — daemon is not running');
  assert.equal(await page.$$eval('#dside .drow', (l) => l.length), 1);
  assert.ok(await page.$('#graph svg'));
  assert.deepEqual(page.problems, []);
  await page.close();
});
