// The diagnostics page's rules: words, numbers, packet loss, the graph's scale, runs, gaps and
// marks, the device's own events, the history lines of a peer, and the markup with outside names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as D from '../../../web/diag.js';

const MIN = 60000;
const NOW = new Date(2026, 11, 19, 15, 0, 0).getTime();
const OWN = 'me';

test('path and end words, rates and durations', () => {
  for (const [p, text, cls] of [['p2p', 'P2P', 'accent'], ['hole_punch', 'P2P', 'accent'], ['lan', 'LAN', 'plain'],
    ['hairpin', 'LAN', 'plain'], ['relay', 'relay', 'relay'], ['tcp<x>', 'tcp<x>', 'plain'], ['', '—', 'plain'], [undefined, '—', 'plain']]) {
    assert.deepEqual(D.pathWord(p), { text, cls }, String(p));
  }
  for (const [e, w] of [['closed_here', '이쪽이 닫음'], ['closed_by_peer', '상대가 닫음'], ['route_lost', '응답 없음'],
    ['connected', '섰다'], ['idle', 'idle'], ['toString', 'toString']]) {
    assert.equal(D.endWord(e), w);
  }
  for (const [bps, text] of [[0, '0.00'], [1e6 / 8, '1.00'], [1.234e6 / 8 * 10, '12.3'], [99.96e6 / 8, '100'], [9.999e6 / 8, '10.0'], [250e6 / 8, '250']]) {
    assert.equal(D.mbps(bps), text, String(bps));
  }
  for (const [ms, text] of [[null, '—'], [undefined, '—'], [0, '0초'], [59400, '59초'], [59600, '1분 0초'],
    [61000, '1분 1초'], [3599000, '59분 59초'], [3600000, '1시간 0분'], [7380000 + 59000, '2시간 3분']]) {
    assert.equal(D.durText(ms), text, String(ms));
  }
  assert.ok(D.isUp({ status: 'hairpin' }) && !D.isUp({ status: 'offline' }) && !D.isUp(null));
});

test('day labels and keys', () => {
  assert.equal(D.dayLabel(NOW - 3600000, NOW), '오늘');
  assert.equal(D.dayLabel(NOW - 24 * 3600000, NOW), '어제');
  assert.match(D.dayLabel(NOW - 3 * 24 * 3600000, NOW), /12월 16일/);
  assert.equal(D.dayKey(NOW), '2026-12-19');
  assert.equal(D.timeOfDay(NOW + 5 * MIN), '15:05');
});

// A ring of n points 2 s apart ending at `end`, each sending one check; `lost` of the latest
// checks unanswered.
function ring(n, { end = NOW, lost = 0, tun = 't1', path = 'hole_punch', rx = 1e5, tx = 5e4 } = {}) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const checks = i + 1;
    out.push({ t: end - (n - 1 - i) * 2000, rx, tx, rx_peak: rx * 2, tx_peak: tx * 2, rtt: 12.4, checks, answers: checks - Math.max(0, lost - (n - 1 - i)), path, tun });
  }
  return out;
}

test('packet loss from the checks of the current pair', () => {
  // 151 points make 150 checks between the first and the last; one unanswered.
  const r = ring(151, { lost: 1 });
  assert.deepEqual(D.lossOf(r), { n: 150, lost: 1 });
  assert.equal(D.lossPct(D.lossOf(r)), '0.7%');
  assert.equal(D.lossPct({ n: 20, lost: 3 }), '15%');
  assert.equal(D.lossOf(ring(1)), null);
  assert.equal(D.lossOf(ring(5, { lost: 0 })).lost, 0);
  // A new tunnel, a new path or counters that start again end the walk back.
  for (const change of [{ tun: 't0' }, { path: 'relay' }, { checks: 999 }]) {
    const a = ring(10, { lost: 0 });
    for (let i = 0; i < 5; i++) Object.assign(a[i], change);
    assert.equal(D.lossOf(a).n, 4, JSON.stringify(change));
  }
  // More answers than checks never make a negative loss.
  const b = ring(3);
  b[2].answers = 10;
  assert.equal(D.lossOf(b).lost, 0);
});

test('the graph scale is logarithmic, the same above and below', () => {
  for (const [mbit, frac] of [[0, 0], [0.005, 0], [0.01, 0], [0.1, 0.2], [1, 0.4], [100, 0.8], [1000, 1], [5000, 1]]) {
    assert.ok(Math.abs(D.lift((mbit * 1e6) / 8) - frac * D.G.HALF) < 1e-9, String(mbit));
  }
  assert.deepEqual([0.01, 0.1, 1, 10, 100, 1000].map(D.scaleLabel), ['10k', '100k', '1M', '10M', '100M', '1G']);
  const svg = D.graphSVG({ pts: ring(150), every: 2000, points: 150, now: NOW });
  for (const l of ['10k', '100k', '1M', '10M', '100M', '1G', '지금', '-5분', '받기', '보내기']) assert.ok(svg.includes('>' + l + '<'), l);
  // Receive rises above the middle, send falls below it.
  const rx = svg.match(/class="rx" d="([^"]*)"/)[1];
  const tx = svg.match(/class="tx" d="([^"]*)"/)[1];
  const ys = (d) => [...d.matchAll(/L[\d.]+,([\d.]+)/g)].map((m) => Number(m[1]));
  assert.ok(ys(rx).every((y) => y <= D.G.MID) && ys(tx).every((y) => y >= D.G.MID));
  assert.ok(!svg.includes('class="gap"') && !svg.includes('터널 없음'));
});

test('runs, gaps and the window', () => {
  const every = 2000;
  // Two runs 60 s apart in the last five minutes; the first point is older than the window.
  const pts = [{ t: NOW - 6 * MIN }, ...ring(20, { end: NOW - 90000 }), ...ring(10)];
  const w = D.graphWindow(pts, every, 150, NOW);
  assert.deepEqual(w, { t0: NOW - 5 * MIN, t1: NOW, span: 5 * MIN });
  const runs = D.runsOf(pts, w.t0, w.t1, every);
  assert.deepEqual(runs.map((r) => r.length), [20, 10]);
  const gaps = D.gapsOf(runs, w.t0, w.t1, every);
  assert.equal(gaps.length, 2);
  assert.deepEqual(gaps[1], [NOW - 90000, NOW - 18000]);
  const svg = D.graphSVG({ pts, every, points: 150, now: NOW });
  assert.equal((svg.match(/class="gap"/g) || []).length, 2);
  assert.equal((svg.match(/터널 없음/g) || []).length, 2);
  assert.equal((svg.match(/class="rx"/g) || []).length, 2);
  // No points at all: one shaded window and the sentence, no gap label.
  const empty = D.graphSVG({ pts: [], every, points: 150, now: NOW });
  assert.equal((empty.match(/class="gap"/g) || []).length, 1);
  assert.ok(empty.includes('최근 5분에 이 피어와 터널이 없었습니다') && !empty.includes('터널 없음'));
  // The window follows now when the last point is old.
  assert.equal(D.graphWindow(ring(3, { end: NOW - MIN }), every, 150, NOW).t1, NOW - every);
});

test('the whole device sums the rings per tick', () => {
  const s = D.series('*', { a: [{ t: 1000, rx: 1, tx: 2 }, { t: 3000, rx: 1, tx: 0 }], b: [{ t: 1100, rx: 5, tx: 5 }] }, 2000);
  assert.deepEqual(s, [{ t: 0, rx: 0 + 0, tx: 0 }].slice(1).concat([{ t: 2000, rx: 6, tx: 7 }, { t: 4000, rx: 1, tx: 0 }]));
  assert.deepEqual(D.series('a', { a: [{ t: 3 }, { t: 1 }] }, 2000).map((p) => p.t), [1, 3]);
});

test('event marks: tunnel and path changes, deaths with their causes, label rows', () => {
  const pts = [...ring(5, { end: NOW - 60000, tun: 't1', path: 'relay' }), ...ring(5, { end: NOW - 50000, tun: 't1', path: 'hole_punch' }).slice(0, 5),
    ...ring(3, { end: NOW, tun: 't2', path: 'lan' })];
  pts.sort((a, b) => a.t - b.t);
  const marks = D.peerMarks(pts, [{ t: NOW - 30000, cause: 'route_lost' }, { t: NOW - 20000, cause: 'closed_by_peer' }], [], NOW - 5 * MIN, NOW);
  assert.deepEqual(marks.map((m) => m.text), ['relay → P2P', '끊김 — 응답 없음', '상대가 닫음', '연결됨 · LAN']);
  const svg = D.graphSVG({ pts, every: 2000, points: 150, now: NOW, marks: [...marks, { t: NOW - 1000, text: '<b>5th</b>' }] });
  const ys = [...svg.matchAll(/class="marklab" x="[\d.]+" y="([\d.]+)"/g)].map((m) => Number(m[1]));
  assert.deepEqual(ys, [28, 40, 52, 64, 28]);
  assert.ok(svg.includes('&lt;b&gt;5th&lt;/b&gt;') && !svg.includes('<b>5th'));
});

const host = (t, what, detail = '') => ({ kind: 'host', by: OWN, peer: '', t, what, detail });

test('device events: sleeps, network moves and outages', () => {
  const recs = [
    host(NOW - 60 * MIN, 'standby_in'),
    host(NOW - 59 * MIN, 'signal_lost'), // during the sleep: ignored
    host(NOW - 50 * MIN, 'resumed'),
    host(NOW - 50 * MIN + 5000, 'suspend'), // within NEAR: the same sleep again
    host(NOW - 40 * MIN, 'wake'),
    host(NOW - 40 * MIN + 4000, 'signal_lost'), // a tail of the wake, shorter than BLIP: dropped
    host(NOW - 40 * MIN + 6000, 'signal_back'),
    host(NOW - 30 * MIN, 'net_move', 'eth0 192.168.1.4 → wlan0=10.0.0.7 via 10.0.0.1; settled'),
    host(NOW - 20 * MIN, 'net_move', 'wlan0 10.0.0.7 →'),
    host(NOW - 19 * MIN, 'net_move', 'wlan0 10.0.0.7 → eth1=172.16.0.2'),
    host(NOW - 10 * MIN, 'signal_lost'),
    host(NOW - 9 * MIN, 'signal_back'),
    host(NOW - 5 * MIN, 'signal_lost'),
    host(NOW - 4 * MIN, 'net_settled'),
  ];
  const ev = D.hostRows(recs, OWN, NOW);
  assert.deepEqual(ev.map((e) => [e.name, (NOW - e.start) / MIN, e.open, e.detail]), [
    ['서버 끊김', 5, true, ''],
    ['서버 끊김', 10, false, ''],
    ['망 이동', 19, false, '→ eth1 172.16.0.2'],
    ['인터넷 끊김', 20, false, ''],
    ['망 이동', 30, false, '→ wlan0 10.0.0.7'],
    ['절전', 60, false, ''],
  ]);
  assert.equal(ev[5].end, NOW - 40 * MIN);
  // A server outage while this device lost a route (up to LAG after it ended) was the internet.
  const lost = D.hostRows([...recs, { kind: 'death', by: OWN, peer: 'p', t: NOW - 9 * MIN + 30000, cause: 'route_lost' }], OWN, NOW);
  assert.equal(lost[1].name, '인터넷 끊김');
  const other = D.hostRows([...recs, { kind: 'death', by: 'peer', peer: OWN, t: NOW - 9 * MIN + 30000, cause: 'route_lost' }], OWN, NOW);
  assert.equal(other[1].name, '서버 끊김');
  // A sleep forgets the server outage open when it began; a long tail stays.
  const forgot = D.hostRows([host(NOW - 9 * MIN, 'signal_lost'), host(NOW - 8 * MIN, 'standby_in'), host(NOW - 7 * MIN, 'wake'),
    host(NOW - 7 * MIN + 2000, 'signal_lost'), host(NOW - 6 * MIN, 'signal_back')], OWN, NOW);
  assert.deepEqual(forgot.map((e) => e.name), ['서버 끊김', '절전']);
  const html = D.historyHTML({ sel: '*', lines: ev, days: {}, now: NOW, on: true });
  assert.ok(html.includes('5분 0초 · 지금도') && html.includes('망 이동 → eth1 172.16.0.2'));
});

// The records of one tunnel revived after each of `n` sleeps.
function revived(n) {
  const recs = [{ kind: 'ice', by: OWN, peer: 'p', tun: 'T', t: NOW - 100 * MIN, result: { ok: true, path: 'hole_punch', ms: 800 } }];
  for (let i = 0; i < n; i++) {
    const at = NOW - (90 - i * 20) * MIN;
    recs.push(host(at, 'standby_in'), host(at + 5 * MIN, 'wake'));
    recs.push({ kind: 'death', by: OWN, peer: 'p', tun: 'T', t: at + 10000, cause: 'route_lost' });
    recs.push({ kind: 'ice', by: OWN, peer: 'p', tun: 'T', t: at + 5 * MIN + 8000, result: { ok: true, path: i % 2 ? 'hole_punch' : 'relay', ms: 300 } });
  }
  return recs;
}

test('history lines of a peer', () => {
  const every = 2000;
  // A route lost during a recorded sleep, one outside any device event.
  const hostEv = D.hostRows([host(NOW - 50 * MIN, 'standby_in'), host(NOW - 45 * MIN, 'wake')], OWN, NOW);
  const closed = D.rows({
    own: OWN, hostEv, every, now: NOW, ring: [],
    recs: [
      { kind: 'tunnel', by: OWN, peer: 'p', tun: 'A', t: NOW - 49 * MIN, life: 600000, paths: ['hole_punch', 'relay'], peak_up: 2e6, peak_down: 1e6, end: 'route_lost' },
      { kind: 'tunnel', by: OWN, peer: 'p', tun: 'B', t: NOW - 20 * MIN, life: 60000, paths: ['lan'], peak_up: 0, peak_down: 3e6, end: 'route_lost' },
      { kind: 'tunnel', by: OWN, peer: 'p', tun: 'C', t: NOW - 10 * MIN, life: 5000, paths: 'relay', end: 'closed_by_peer' },
      // Written by the peer: not a line of ours, but its caps count for our tunnel B.
      { kind: 'tunnel', by: 'p', peer: OWN, tun: 'B', t: NOW - 20 * MIN, life: 60000, end: 'closed_here' },
      { kind: 'cap', by: 'p', peer: OWN, tun: 'B', t: NOW - 21 * MIN, dir: 'up', rate: 9e6 },
      { kind: 'cap', by: OWN, peer: 'p', tun: 'B', t: NOW - 21 * MIN, dir: 'up', rate: 4e6 },
    ],
  });
  assert.deepEqual(closed.map((l) => [l.tun, l.end, l.bad, l.dur]), [
    ['C', '상대가 닫음', false, 5000], ['B', '끊김 — 응답 없음', true, 60000], ['A', '끊김 — 절전', true, 600000]]);
  assert.equal(closed[1].down, 9e6);
  assert.equal(closed[1].up, 4e6);
  assert.equal(D.peakText(closed[1].down, closed[1].up), '↓ 72.0 ↑ 32.0');
  assert.equal(D.peakText(closed[0].down, closed[0].up), '↓ — ↑ —');
  assert.equal(D.pathsText(closed[2].paths), 'P2P → relay');

  // Revived four times after sleeps, and live on the ring's last point.
  const recs = revived(4);
  const ev = D.hostRows(recs, OWN, NOW);
  const live = D.rows({ own: OWN, hostEv: ev, every, now: NOW, recs, ring: ring(3, { tun: 'T', end: NOW - 2000 }) });
  assert.equal(live.length, 1);
  assert.equal(live[0].end, '지금 살아 있음 · 4번 끊겼다 다시 이어짐 · 절전 4');
  assert.equal(live[0].start, NOW - 100 * MIN - 800);
  assert.equal(live[0].dur, 100 * MIN + 800);
  assert.equal(D.pathsText(live[0].paths), 'P2P → relay');
  assert.equal(live[0].down, 2e5);

  // The same without a ring or a recent record: ended, no duration, the healings still told.
  const gone = D.rows({ own: OWN, hostEv: ev, every, now: NOW + 3600000, recs, ring: [] });
  assert.equal(gone[0].dur, null);
  assert.equal(gone[0].end, '끝남 — 끝난 때의 기록 없음 · 4번 끊겼다 다시 이어짐 · 절전 4');
  // Dead last, and the ring on another tunnel: the death words, marked bad.
  const dead = D.rows({ own: OWN, hostEv: [], every, now: NOW, ring: ring(3, { tun: 'Z' }),
    recs: [{ kind: 'ice', by: OWN, tun: 'X', t: NOW - MIN, result: { ok: true, path: 'lan', ms: 100 } },
      { kind: 'death', by: OWN, tun: 'X', t: NOW - 30000, cause: 'route_lost' }] });
  assert.deepEqual([dead[0].end, dead[0].bad, dead[0].dur], ['끊김 — 응답 없음', true, null]);
  // A newest record within LIVE_GRACE keeps a line live.
  const fresh = D.rows({ own: OWN, hostEv: [], every, now: NOW, ring: [],
    recs: [{ kind: 'switch', by: OWN, tun: 'Y', t: NOW - 10000, path: 'relay' }] });
  assert.deepEqual([fresh[0].end, fresh[0].dur], ['지금 살아 있음', 10000]);

  // Failed attempts without a tunnel line, with their end word unless plainly failed.
  const failed = D.rows({ own: OWN, hostEv: [], every, now: NOW, ring: [], recs: [
    { kind: 'ice', by: OWN, tun: 'F1', t: NOW - 2 * MIN, result: { ok: false, end: 'failed', ms: 30000 } },
    { kind: 'ice', by: OWN, tun: 'F2', t: NOW - MIN, result: { ok: false, end: 'closed_by_peer', ms: 1000 } },
    { kind: 'ice', by: 'p', tun: 'F3', t: NOW - MIN, result: { ok: false, end: 'failed', ms: 1000 } },
  ] });
  assert.deepEqual(failed.map((l) => [l.end, l.start, l.bad]), [
    ['연결 실패 — 상대가 닫음', NOW - MIN - 1000, true], ['연결 실패', NOW - 2 * MIN - 30000, true]]);
});

test('the history list: days, toggles, columns, empty and error notes', () => {
  const lines = [
    { start: NOW - 3600000, dur: 60000, paths: ['relay'], down: 1e6, up: null, end: '<끊김>', bad: true },
    { start: NOW - 25 * 3600000, dur: null, paths: [], end: '섰다' },
    { start: NOW - 26 * 3600000, dur: null, paths: [], end: '섰다' },
  ];
  const html = D.historyHTML({ sel: 'p', lines, days: {}, now: NOW, on: true });
  assert.ok(html.includes('▾ 오늘 · 1줄') && html.includes('▸ 어제 · 2줄'));
  assert.equal((html.match(/<tr>/g) || []).length, 2); // the heading and the one line of today
  assert.ok(html.includes('class="warn">&lt;끊김&gt;') && html.includes('↓ 8.00 ↑ —'));
  const toggled = D.historyHTML({ sel: 'p', lines, days: { [D.dayKey(NOW)]: false, [D.dayKey(NOW - 25 * 3600000)]: true }, now: NOW, on: true });
  assert.ok(toggled.includes('▸ 오늘') && toggled.includes('▾ 어제'));
  assert.equal((toggled.match(/<tr>/g) || []).length, 3);
  assert.ok(D.historyHTML({ sel: 'p', lines: [], now: NOW, on: true }).includes('이 피어와의 기록이 없습니다.'));
  assert.ok(D.historyHTML({ sel: '*', lines: [], now: NOW, on: true }).includes('기록된 사건이 없습니다.'));
  assert.equal(D.historyHTML({ sel: '*', lines: [], now: NOW, on: false }), '');
  assert.ok(D.historyHTML({ sel: 'p', lines: [], now: NOW, on: true, err: '<x>' }).includes('기록을 끝까지 못 읽었습니다: &lt;x&gt;'));
});

const model = (peer) => ({ devices: [{ device_id: OWN, name: 'desk', self: true, online: true }, { device_id: 'p', name: 'lap<top>', online: true, ...peer }] });

test('the now row, the connect button and the peer list', () => {
  const up = model({ status: 'relay', short_label: 'relay', since: new Date(NOW - 125000).toISOString() });
  const r = ring(151, { lost: 1 });
  const html = D.nowHTML({ model: up, sel: 'p', ring: r, now: NOW });
  assert.ok(html.includes('lap&lt;top&gt;') && html.includes('badge relay'));
  assert.ok(html.includes('>12 ms<') && html.includes('>0.7%<') && html.includes('150개 중 1개가 응답 없음'));
  assert.ok(html.includes('2분 5초') && html.includes('↓ 0.80 ↑ 0.40 Mbps') && !html.includes('connbtn'));
  const down = D.nowHTML({ model: model({ status: 'offline', can_open: true }), sel: 'p', ring: r, now: NOW, connErr: '<no>' });
  assert.ok(down.includes('>—<') && !down.includes('지금') && !down.includes('연결된 지') && down.includes('&lt;no&gt;'));
  for (const [peer, pressed, text, disabled] of [
    [{ status: 'offline', can_open: true }, 0, '연결', false],
    [{ status: 'offline', can_open: false }, 0, '연결', true],
    [{ status: 'offline', can_open: true, can_close: true }, 0, '연결 중…', true],
    [{ status: 'offline', can_open: true }, NOW - 19000, '연결 중…', true],
    [{ status: 'offline', can_open: true }, NOW - 20000, '연결', false],
  ]) {
    assert.deepEqual(D.connectState(peer, pressed, NOW), { text, disabled }, JSON.stringify([peer, pressed]));
  }
  assert.equal(D.connectState({ status: 'lan' }, 0, NOW), null);
  assert.ok(D.nowHTML({ model: up, sel: '*', ring: [], now: NOW }).includes('그래프는 모든 피어의 합'));
  assert.equal(D.titleOf(up, 'p'), 'vantrel 진단 — desk · lap<top>');
  assert.equal(D.titleOf(up, '*'), 'vantrel 진단 — desk');
  const side = D.sideHTML({ devices: [...up.devices, { device_id: 'q"x', name: 'q', online: false }, { device_id: 'r', name: 'r', online: true, status: 'offline' }] }, 'p', '');
  assert.ok(side.includes('data-peer="q&quot;x"') && side.includes('pdot up') && side.includes('pdot off') && side.includes('pdot on'));
  assert.deepEqual([...side.matchAll(/class="dword">([^<]*)</g)].map((m) => m[1]), ['relay', '꺼짐', '—']);
});

test('the export message and the speed test texts', () => {
  assert.equal(D.exportMsg({ daemon: false }), '데몬 로그를 못 가져왔습니다 — 창 로그만 있습니다');
  assert.match(D.exportMsg({ daemon: true, diag: 3, dir: '/h/"x' }), /^로그와 진단 기록\(지금까지\)을 <span class="ddir" title="\/h\/&quot;x">이 폴더에<\/span> 담았습니다$/);
  assert.match(D.exportMsg({ daemon: true, diag: 0, dir: '/h' }), /^로그\(지금까지\)를 .*이 폴더에.* 담았습니다$/);
  assert.equal(D.probeText('down', null), '받기 측정 중…');
  assert.equal(D.probeText('down', { rate: 12.5e6 / 8 * 10 }), '받기 125 Mbps');
  assert.equal(D.probeText('up', { rate: 1e6, rough: true, capped: true }), '보내기 약 8.00 Mbps 이상');
  assert.ok(D.probeAsks({ status: 'relay' }) && !D.probeAsks({ status: 'p2p' }));
});
