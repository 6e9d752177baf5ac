// The device tree and the status bar: rows and banners, a device's words, the link text, the
// exit row, menu and order, the numbered connect attempts, the menus and renaming.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as T from '../../../web/tree.js';
import { newVL, devFromModel } from '../../../web/state.js';

function device(over) {
  const d = devFromModel({ device_id: over.id, name: over.name || over.id, version: '1', online: true,
    capabilities: ['SESS', 'FILES', 'RD', 'EXIT'], ...over.model });
  Object.assign(d, over);
  delete d.model;
  return d;
}
const local = () => Object.assign(devFromModel({ self: true, name: 'desk', online: true }), { tunnel: true, folders: [], mounts: [] });
const base = (over = {}) => ({ mode: 'files', open: new Set(), conn: '', failed: '', tabPos: () => '', folders: (d) => d.folders || [], ...over });
const kinds = (rows) => rows.map((r) => r.kind + (r.kind === 'vlb' ? ':' + r.text : r.value ? ':' + r.value : '')).join(' ');

test('tree rows and banners', () => {
  const VL = newVL(true);
  const a = device({ id: 'a', tunnel: true, folders: [{ name: 'docs', path: '/docs' }], mounts: [{ name: 'usb', path: '/m', free: 1, total: 2 }] });
  const b = device({ id: 'b', tunnel: false, folders: null });
  const devs = [local(), a, b];
  assert.equal(kinds(T.treeItems(devs, VL, base())),
    'dev:local devsep:local vlb:네트워크 엔진을 켜는 중… dev:a devsep:a dev:b devsep:b');
  VL.link = 'live';
  assert.equal(kinds(T.treeItems(devs, VL, base({ open: new Set(['a', 'b']) }))),
    'dev:local devsep:local dev:a dir:a\u0000/docs dir:a\u0000/m devsep:a dev:b wait:b devsep:b');
  // Only this PC: the banner at the end, and its words as the link stands.
  for (const [link, ever, text] of [
    ['down', true, '네트워크 엔진과 연결이 끊겼습니다'], ['down', false, '네트워크 엔진이 아직 안 떴습니다'],
    ['asking', false, '네트워크 엔진을 켜는 중…'], ['live', true, null], ['mock', false, null],
  ]) {
    Object.assign(VL, { link, everLive: ever });
    const rows = T.treeItems([local()], VL, base());
    assert.equal(kinds(rows), 'dev:local devsep:local' + (text ? ' vlb:' + text : ''), link);
  }
  // Sessions mode: the session banner first, then the device's rows in order.
  Object.assign(VL, { link: 'live', sess: 'died' });
  a.sessions = [{ id: 's1', name: 'work' }, { id: 's2', name: 'old', ended: true }];
  const sessRows = T.treeItems([local(), a], VL, base({ mode: 'sess', open: new Set(['a']), tabPos: (d, s) => (s === 's1' ? '1' : '') }));
  assert.equal(kinds(sessRows),
    'vlb:세션 서버가 멈췄습니다 — 열려 있던 세션을 잃었습니다 dev:local devsep:local dev:a rd:a sess:a:s1 sess:a:s2 new:a devsep:a');
  assert.equal(sessRows.find((r) => r.kind === 'sess').pos, '1');
  // Files mode lists only devices with files, sessions mode those with terminals or screens.
  const phone = device({ id: 'p', model: { capabilities: [] } });
  assert.equal(T.treeItems([local(), phone], VL, base()).filter((r) => r.kind === 'dev').length, 1);
  // A running attempt expands its device with the one connecting row, nothing else.
  assert.equal(kinds(T.treeItems([local(), a], VL, base({ conn: 'a' }))), 'dev:local devsep:local dev:a conn:a devsep:a');
  const failed = T.treeItems([local(), a], VL, base({ failed: 'a', open: new Set(['a']) }));
  assert.equal(kinds(failed), 'dev:local devsep:local dev:a conn:a devsep:a');
  assert.match(T.treeHtml(failed[3], { cur: '', VL, now: 0 }), /연결 실패/);
  assert.deepEqual(T.cursorKeys(failed), ['dev\u0000local', 'dev\u0000a']);
});

test('device words and link text', () => {
  const VL = newVL(true);
  const now = 10_000_000;
  for (const [name, d, info, link] of [
    ['local', local(), '이 기기', '이 기기'],
    ['no signaling', device({ id: 'a', ns: true }), '연결 끊김', '연결가능'],
    ['offline', device({ id: 'a', online: false }), '꺼짐', '꺼짐'],
    ['failed', device({ id: 'a', tunnel: 'failed', problem: 'ice timeout' }), '연결 실패', '연결 실패 · ice timeout'],
    ['connecting', device({ id: 'a', tunnel: 'connecting' }), '', '연결 중'],
    ['stale', device({ id: 'a', stale: true }), '옛 판', '연결가능'],
    ['up, just now', device({ id: 'a', tunnel: true, link: 'LAN', sinceAt: now - 5000, la: '10.0.0.1:1', ra: '10.0.0.2:2' }), '',
      'LAN · 방금 연결됨 · 10.0.0.1:1 ↔ 10.0.0.2:2'],
    ['up, minutes, one address', device({ id: 'a', tunnel: true, sinceAt: now - 180_000, la: 'x' }), '', '연결됨 · 연결 3분째'],
    ['deadlocked', device({ id: 'a', tunnel: true, link: 'relay', pdl: true, pd: true }), '', 'relay · 경로를 새로 맺는 중'],
    ['dead', device({ id: 'a', tunnel: true, link: 'relay', pd: true }), '', 'relay · 경로 끊김 · 터널 유지'],
    ['quiet', device({ id: 'a', tunnel: true, link: 'relay', pq: true }), '', 'relay · 경로 확인 중'],
    ['repairing', device({ id: 'a', tunnel: true, pr: true }), '연결 중…', '연결됨'],
  ]) {
    assert.equal(T.devInfo(d, VL, now), info, name + ' info');
    assert.equal(T.linkText(d, now), link, name + ' link');
  }
  assert.equal(T.devDot(local()), '');
  assert.match(T.devDot(device({ id: 'a', online: false })), /dot off/);
  assert.match(T.devDot(device({ id: 'a', tunnel: true })), /dot up/);
  assert.match(T.devDot(device({ id: 'a' })), /dot on/);
});

test('status note', () => {
  for (const [over, text, login] of [
    [{ outdated: true, link: 'down', everLive: true }, 'Vantrel 서비스가 이 앱보다 낡았습니다 — 서비스를 다시 시작하십시오', false],
    [{ link: 'down', everLive: true }, '네트워크 엔진과 연결이 끊겼습니다 — 다시 붙는 중', false],
    [{ link: 'down', everLive: false }, '', false],
    [{ link: 'live', auth: 'out', registered: true }, '다시 로그인해야 합니다 — 열린 터널은 계속 동작합니다', true],
    [{ link: 'live', auth: 'out', registered: false }, '', false],
  ]) {
    assert.deepEqual(T.statusNote({ ...newVL(true), ...over }), { text, login }, JSON.stringify(over));
  }
});

test('outside names enter as text', () => {
  const VL = newVL(true);
  const evil = '<img src=x onerror=alert(1)>';
  const d = device({ id: 'x"><b', name: evil, tag: '<i>org</i>', tunnel: true, sessions: [{ id: 's"1', name: '<script>x</script>' }] });
  d.folders = [{ name: '<svg onload=1>', path: '/p"q' }];
  const rows = [
    ...T.treeItems([d], VL, base({ open: new Set([d.id]) })),
    ...T.treeItems([d], VL, base({ mode: 'sess', open: new Set([d.id]) })),
  ];
  const html = rows.map((r) => T.treeHtml(r, { cur: '', VL, now: 0, renaming: null })).join('');
  for (const bad of ['<img', '<i>', '<script', '<svg', 'x"><b', 's"1', '/p"q']) assert.ok(!html.includes(bad), bad);
  assert.ok(html.includes('&lt;img src=x onerror=alert(1)&gt;'));
  const renaming = T.treeHtml(rows.find((r) => r.kind === 'dev'), { cur: '', VL, now: 0, renaming: { id: d.id, sid: '', value: '"><img src=x>' } });
  assert.ok(renaming.includes('value="&quot;&gt;&lt;img src=x&gt;"'));
  const items = T.exitItems([d], () => {});
  assert.ok(!items.some((i) => i.html && i.html.includes('<img')));
});

test('exit row and menu', () => {
  const VL = newVL(true);
  const a = device({ id: 'a', name: 'alpha', exit: 'can' });
  const b = device({ id: 'b', name: 'beta', exit: 'on', online: false });
  assert.deepEqual(T.exitValue([local(), a], VL), { text: 'Direct', warn: false });
  assert.deepEqual(T.exitValue([local(), a, b], VL), { text: 'beta', warn: false });
  assert.deepEqual(T.exitValue([local(), Object.assign(a, { exit: 'wait' })], VL), { text: 'Connecting…', warn: false });
  a.exit = 'can';
  VL.exit.lost = true;
  assert.deepEqual(T.exitValue([local(), a], VL), { text: 'Connection lost', warn: true });
  VL.exit.pending = 'alpha';
  assert.deepEqual(T.exitValue([local(), a], VL), { text: 'Direct', warn: false });
  const ordered = [];
  const items = T.exitItems([local(), a, b], (n) => ordered.push(n));
  assert.equal(items.length, 3);
  assert.match(items[0].html, /tick"><\/span>Direct/);
  assert.match(items[2].html, /✓.*beta.*off/);
  items[0].run();
  items[1].run();
  assert.deepEqual(ordered, ['', 'alpha']);
  const none = T.exitItems([local(), device({ id: 'c', exit: 'no' })], () => {});
  assert.deepEqual(none.map((i) => [i.label || i.html, !!i.off]),
    [['<span class="tick">✓</span>Direct', false], ['출구를 제공하는 기기가 없습니다', true]]);
});

test('ordering an exit', async () => {
  for (const [name, answers, wantCalls, wantToast, wantDevice] of [
    ['taken', [{ exit_device: 'alpha', exit_on: true }], [['daemon.settings', { exit_device: 'alpha' }]], [], 'alpha'],
    ['refused: shown, settings read again', [new Error('no such exit'), { exit_device: 'beta', exit_on: true }],
      [['daemon.settings', { exit_device: 'alpha' }], ['daemon.settings', undefined]], ['no such exit'], 'beta'],
    ['refused and the read fails too', [new Error('down'), new Error('down')],
      [['daemon.settings', { exit_device: 'alpha' }], ['daemon.settings', undefined]], ['down'], ''],
  ]) {
    const VL = newVL(true);
    const calls = [];
    const toasts = [];
    const seen = [];
    let redraws = 0;
    await T.orderExit('alpha', {
      VL,
      call: (m, arg) => {
        calls.push([m, arg]);
        seen.push(VL.exit.pending);
        const a = answers.shift();
        return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
      },
      toast: (t) => toasts.push(t),
      remark: () => {},
      redraw: () => redraws++,
    });
    assert.deepEqual(calls, wantCalls, name);
    assert.deepEqual(toasts, wantToast, name);
    assert.equal(VL.exit.device, wantDevice, name);
    assert.equal(VL.exit.pending, null, name);
    assert.equal(seen[0], 'alpha', name + ': pending while asked');
    assert.equal(redraws, 2, name);
  }
});

// A connector on a clock of the test's own.
function connector(devs) {
  const timers = [];
  let now = 0;
  const env = {
    calls: [], logs: [], toasts: [], ends: [], expanded: [], rejects: [],
    call: (m, ...args) => new Promise((ok, no) => { env.calls.push([m, ...args]); env.rejects.push(no); }),
    now: () => now,
    log: (t) => env.logs.push(t),
    toast: (t) => env.toasts.push(t),
    redraw: () => {},
    expand: (id) => env.expanded.push(id),
    setTimer: (fn, ms) => timers.push({ fn, at: now + ms }) - 1,
    clearTimer: (i) => { timers[i] = null; },
    find: (id) => devs.find((d) => d.id === id) || null,
    onEnd: (id, ok) => env.ends.push([id, ok]),
    advance: (ms) => {
      now += ms;
      for (let i = 0; i < timers.length; i++) {
        const t = timers[i];
        if (t && t.at <= now) { timers[i] = null; t.fn(); }
      }
    },
  };
  return { c: new T.Connector(env), env };
}
const flush = () => new Promise((r) => setImmediate(r));

test('connect attempts', async () => {
  const a = device({ id: 'a', name: 'alpha' });
  const b = device({ id: 'b', name: 'beta' });
  const { c, env } = connector([a, b]);
  c.connect(a);
  assert.equal(a.tunnel, 'connecting');
  assert.equal(c.running(), 'a');
  c.connect(a);  // the same device again: nothing new
  assert.equal(env.calls.length, 1);
  // Another device abandons the first; the first's late rejection shows nothing.
  c.connect(b);
  assert.equal(c.running(), 'b');
  assert.equal(a.tunnel, false, 'the abandoned device is no longer connecting');
  env.rejects[0](new Error('late'));
  await flush();
  assert.deepEqual(env.toasts, []);
  assert.equal(c.running(), 'b');
  // The dots advance every 420 ms while it runs.
  env.advance(420);
  assert.equal(c.dots, 2);
  // A model with the tunnel up ends it as a success: expanded.
  b.tunnel = true;
  c.reconcile();
  assert.equal(c.running(), '');
  assert.deepEqual(env.expanded, ['b']);
  assert.deepEqual(env.ends, [['b', true]]);
  assert.deepEqual(env.calls, [['daemon.tunnel', 'alpha', true], ['daemon.tunnel', 'beta', true]]);

  // A rejection of the current attempt: shown, logged, the failed row for 2 s.
  a.tunnel = false;
  c.connect(a);
  env.advance(150);
  env.rejects[2](new Error('tunnel refused'));
  await flush();
  assert.deepEqual(env.toasts, ['tunnel refused']);
  assert.equal(a.tunnel, false, 'no longer connecting once refused');
  assert.equal(env.logs[0], 'conn: 못 붙었다 — alpha tunnel refused 150ms');
  assert.equal(c.failed, 'a');
  env.advance(1999);
  assert.equal(c.failed, 'a');
  env.advance(1);
  assert.equal(c.failed, '');

  // A model that says failed; a device that vanished ends silently.
  c.connect(a);
  a.status = 'failed';
  a.problem = 'no route';
  c.reconcile();
  assert.match(env.logs[1], /^conn: 못 붙었다 — alpha no route/);
  a.status = '';
  c.connect(a);
  assert.equal(c.failed, '', 'the next attempt clears the mark');
  const { c: c2, env: env2 } = connector([]);
  c2.connect(device({ id: 'z' }));
  c2.reconcile();
  assert.equal(c2.running(), '');
  assert.deepEqual(env2.ends, []);
  // Already up: nothing is asked.
  const { c: c3, env: env3 } = connector([]);
  c3.connect(device({ id: 'u', tunnel: true }));
  assert.deepEqual(env3.calls, []);
});

test('menus and renaming', () => {
  const words = (items) => items.map((i) => (i === '-' ? '-' : i.label + (i.off ? '(off)' : ''))).join(' ');
  assert.equal(words(T.devMenu(device({ id: 'a', online: false }), { running: '', hidden: false })),
    '연결(off) - 이름 변경 이 기기 삭제 바로가기 기본으로 되돌리기(off) - 진단');
  assert.equal(words(T.devMenu(device({ id: 'a', tunnel: true }), { running: '', hidden: true })),
    '끊기 - 이름 변경 이 기기 삭제(off) 바로가기 기본으로 되돌리기 - 진단');
  assert.equal(words(T.devMenu(device({ id: 'a', tunnel: 'connecting' }), { running: 'a', hidden: false })),
    '취소 - 이름 변경 이 기기 삭제(off) 바로가기 기본으로 되돌리기(off) - 진단');
  assert.equal(words(T.devMenu(local(), { running: '', hidden: false })), '이름 변경 바로가기 기본으로 되돌리기(off) - 진단');
  assert.equal(words(T.dirMenu({ mount: true }, { sides: 2 })), '반대쪽 패널에 열기');
  assert.equal(words(T.dirMenu({ mount: false }, { sides: 1 })), '바로가기에서 빼기');
  assert.equal(words(T.sessMenu({ sess: { ended: true } })), '탭 연결… 이름 변경(off) 세션 종료');
  const d = device({ id: 'a', name: 'nas' });
  for (const [typed, want] of [['', null], ['   ', null], ['nas', null], [' nas ', null], [' box ', ['daemon.rename', ['nas', 'box']]]]) {
    assert.deepEqual(T.renameCall(d, typed), want, JSON.stringify(typed));
  }
  assert.deepEqual(T.deleteQuestion(d), {
    title: '이 기기 삭제', lines: ['nas 를 계정에서 지웁니다. 다시 실행하면 새 기기로 돌아옵니다.'], ok: '지우기',
  });
});
