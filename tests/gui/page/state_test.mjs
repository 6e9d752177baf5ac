// The page state: the query, the flavours, device records from status models, the exit marks,
// the side width, the transitions and clamp.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  readQuery, flavourOf, newState, newVL, applyModel, markExit, devRepairing, nextRepairAt, clampSide,
  apply, keyOf, tunnelOf, devFromModel,
} from '../../../web/state.js';

const model = (devices, extra = {}) => ({ auth: 'in', email: 'me@example.com', devices, ...extra });
const self = { device_id: 'd-self', name: 'desk', self: true, online: true, device_type: 'LINUX_CLI', version: '1.2' };

test('the page query and the flavours', () => {
  assert.deepEqual(readQuery('?prod=v&mode=sess&dev=nas&fresh=1&org=move:42'), {
    prod: 'v', fresh: true, mode: 'sess', dev: 'nas', settings: false, update: false, login: false, org: 'move:42',
  });
  assert.equal(readQuery('').prod, 'c');
  assert.equal(readQuery('?mode=other').mode, '');
  for (const [prod, sessions, sides] of [['c', true, 2], ['f', false, 2], ['v', false, 1], ['x', true, 2]]) {
    const f = flavourOf(prod);
    assert.equal(f.sessions, sessions, prod);
    assert.equal(f.sides.length, sides, prod);
  }
});

test('device records from the model', () => {
  for (const [name, m, want] of [
    ['self is local', self, { id: 'local', local: true, os: 'linux', stale: false, can: { term: true, rd: false, files: true } }],
    ['windows with words', { device_id: 'w', name: 'pc', device_type: 'WINDOWS', version: '2', capabilities: ['SESS', 'RD', 'EXIT'] },
      { id: 'w', os: 'windows', stale: false, exit: 'can', can: { term: true, rd: true, files: false } }],
    ['a version without the words lacks them', { device_id: 'n', device_type: 'ANDROID', version: '2', capabilities: null },
      { os: 'android', can: { term: false, rd: false, files: false }, exit: 'no' }],
    ['no version: stale, offered both', { device_id: 'o', device_type: 'MAC' },
      { os: 'linux', stale: true, can: { term: true, rd: false, files: true } }],
  ]) {
    const d = devFromModel(m);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(d[k], v, `${name}: ${k}`);
  }
  for (const [status, conn, want] of [
    ['lan', '', true], ['hairpin', '', true], ['p2p', '', true], ['relay', '', true],
    ['connecting', '', 'connecting'], ['idle', 'x', 'connecting'], ['failed', '', 'failed'], ['idle', '', false],
  ]) {
    assert.equal(tunnelOf({ id: 'x', status, local: false }, conn), want, status + conn);
  }
});

test('a model without the self device still shows this PC first', () => {
  const VL = newVL(true);
  const devs = applyModel(model([{ device_id: 'a', name: 'nas', online: true, version: '1' }]), [], VL,
    { local: { name: 'my-laptop', os: 'linux' } }, '', 0);
  assert.deepEqual(devs.map((d) => [d.id, d.name]), [['local', 'my-laptop'], ['a', 'nas']]);
  assert.equal(applyModel(model([]), [], VL, {}, '', 0)[0].name, '이 기기');
});

test('session state is kept by id across models, places filled', () => {
  const VL = newVL(true);
  const first = applyModel(model([self, { device_id: 'a', name: 'nas', version: '1', capabilities: ['SESS'] }]), [], VL, {}, '', 0);
  first[1].sessions = [{ id: 's1' }];
  first[1].sessGot = true;
  const places = { a: { folders: [{ name: 'x', path: '/x' }], mounts: [], home: '/home/a' } };
  const next = applyModel(model([self, { device_id: 'a', name: 'nas2', version: '1', capabilities: ['SESS'] }]), first, VL, places, '', 0);
  assert.deepEqual(next[1].sessions, [{ id: 's1' }]);
  assert.equal(next[1].sessGot, true);
  assert.equal(next[1].home, '/home/a');
  assert.equal(next[1].name, 'nas2');
});

test('exit marks: the page order, then the daemon pending one, then the exit in use', () => {
  const devs = () => [
    { id: 'local', local: true, name: 'me', exit: 'no' },
    { id: 'a', name: 'alpha', exit: 'can' },
    { id: 'b', name: 'beta', exit: 'on' },
    { id: 'c', name: 'gamma', exit: 'no' },
  ];
  for (const [name, exit, want] of [
    ['nothing', { device: '', on: false, dpend: '', pending: null }, ['no', 'can', 'can', 'no']],
    ['in use', { device: 'alpha', on: true, dpend: '', pending: null }, ['no', 'on', 'can', 'no']],
    ['named but off', { device: 'alpha', on: false, dpend: '', pending: null }, ['no', 'can', 'can', 'no']],
    ['daemon pending', { device: 'alpha', on: true, dpend: 'beta', pending: null }, ['no', 'can', 'wait', 'no']],
    ['own order', { device: 'alpha', on: true, dpend: 'beta', pending: 'alpha' }, ['no', 'wait', 'can', 'no']],
    ['own order for Direct', { device: 'alpha', on: true, dpend: '', pending: '' }, ['no', 'can', 'can', 'no']],
    ['no exit offered', { device: 'gamma', on: true, dpend: '', pending: null }, ['no', 'can', 'can', 'no']],
  ]) {
    const d = devs();
    markExit(d, { exit: exit });
    assert.deepEqual(d.map((x) => x.exit), want, name);
  }
});

test('repairs wait 3 s before they show', () => {
  const VL = newVL(true);
  const m = (flags) => model([self, { device_id: 'a', name: 'nas', version: '1', ...flags }]);
  let devs = applyModel(m({ path_dead: true }), [], VL, {}, '', 1000);
  assert.equal(VL.pdAt.a, 1000);
  assert.equal(devRepairing(devs[1], VL, 3999), false);
  assert.equal(devRepairing(devs[1], VL, 4000), true);
  assert.equal(nextRepairAt(devs, VL, 2000), 4000);
  devs = applyModel(m({ path_dead: true }), devs, VL, {}, '', 2500);
  assert.equal(VL.pdAt.a, 1000, 'first seen is kept');
  devs = applyModel(m({ path_repairing: true }), devs, VL, {}, '', 2600);
  assert.equal(devRepairing(devs[1], VL, 2600), true);
  devs = applyModel(m({}), devs, VL, {}, '', 2700);
  assert.equal(VL.pdAt.a, undefined);
  assert.equal(devRepairing(devs[0], VL, 9e9), false, 'never the local device');
});

test('side width', () => {
  for (const [w, win, want] of [[100, 1200, 150], [2000, 1200, 960], [210.4, 1200, 210], [300, 300, 150], ['x', 1200, 210]]) {
    assert.equal(clampSide(w, win), want, `${w} in ${win}`);
  }
});

// A context of the rest of the page: a tree of fixed keys, tabs, panel rows.
function ctx(over = {}) {
  const log = [];
  const c = {
    flavour: flavourOf('c'),
    keys: [keyOf('dev', 'local'), keyOf('dev', 'a'), keyOf('dir', 'a\u0000/x')],
    treeKeys: () => c.keys,
    tabList: [],
    tabs: () => c.tabList,
    localKey: () => keyOf('dev', 'local'),
    actDevKey: () => keyOf('dev', 'a'),
    rows: { L: null, R: null },
    rowNames: (side) => c.rows[side],
    wakes: [], wake: (k) => c.wakes.push(k),
    log: (t) => log.push(t), logs: log,
    asked: [], askSessions: (id) => c.asked.push('sess:' + id), askPlaces: (id) => c.asked.push('places:' + id),
    settled: 0, settle: () => c.settled++,
    ...over,
  };
  return c;
}

test('transitions', () => {
  const cases = [
    ['focus with the active device', (st, c) => apply(st, c, 'focus', 'tree', 'actDev'),
      (st) => assert.deepEqual([st.focus, st.curKey], ['tree', keyOf('dev', 'a')])],
    ['focusPanel', (st, c) => apply(st, c, 'focusPanel', 'R'), (st) => assert.deepEqual([st.act, st.focus], ['R', 'R'])],
    ['focusPanel R in the explorer flavour stays L', (st, c) => { c.flavour = flavourOf('v'); apply(st, c, 'focusPanel', 'R'); },
      (st) => assert.deepEqual([st.act, st.focus], ['L', 'L'])],
    ['panelSwap', (st, c) => { apply(st, c, 'panelSwap'); apply(st, c, 'focus', 'tree'); apply(st, c, 'focusBack'); },
      (st) => assert.deepEqual([st.act, st.focus], ['R', 'R'])],
    ['mode to sessions without tabs: the tree', (st, c) => { st.curKey = keyOf('dev', 'a'); apply(st, c, 'mode', 'sess'); },
      (st, c) => { assert.deepEqual([st.mode, st.focus, st.curKey], ['sess', 'tree', keyOf('dev', 'local')]); assert.match(c.logs[0], /^mode: files -> sess by mode/); }],
    ['mode to sessions with tabs: the terminal', (st, c) => { c.tabList = ['a:1']; apply(st, c, 'mode', 'sess'); },
      (st) => assert.equal(st.focus, 'term')],
    ['mode keep', (st, c) => { apply(st, c, 'focus', 'tree'); apply(st, c, 'mode', 'sess', 'keep'); },
      (st) => assert.deepEqual([st.mode, st.focus], ['sess', 'tree'])],
    ['no sessions in the file manager', (st, c) => { c.flavour = flavourOf('f'); apply(st, c, 'mode', 'sess'); apply(st, c, 'modeToggle'); },
      (st, c) => { assert.equal(st.mode, 'files'); assert.equal(c.logs.length, 0); }],
    ['modeToggle keeps the focus', (st, c) => { apply(st, c, 'focus', 'tree'); apply(st, c, 'modeToggle'); },
      (st) => assert.deepEqual([st.mode, st.focus], ['sess', 'tree'])],
    ['tabTo wakes the device', (st, c) => { c.tabList = ['a:1']; apply(st, c, 'tabTo', 'a:1', 'sess', 'term'); },
      (st, c) => { assert.deepEqual([st.tab, st.mode, st.focus], ['a:1', 'sess', 'term']); assert.deepEqual(c.wakes, ['a:1']); }],
    ['treeSeat clamps to the rows', (st, c) => apply(st, c, 'treeSeat', 99), (st) => assert.equal(st.curKey, keyOf('dir', 'a\u0000/x'))],
    ['treeSeat below 0', (st, c) => apply(st, c, 'treeSeat', -5), (st) => assert.equal(st.curKey, keyOf('dev', 'local'))],
    ['a cursor on a vanished row goes to the first', (st, c) => apply(st, c, 'treeCursor', keyOf('dev', 'gone')),
      (st) => assert.equal(st.curKey, keyOf('dev', 'local'))],
    ['devOpen asks sessions and places; all opens both trees', (st, c) => { apply(st, c, 'devOpen', 'a', true); apply(st, c, 'devOpen', 'local'); },
      (st, c) => { assert.ok(st.openBy.sess.has('a') && st.openBy.files.has('a')); assert.deepEqual(c.asked, ['sess:a', 'places:a', 'sess:local']); }],
    ['devClose in the current mode only', (st, c) => { apply(st, c, 'devOpen', 'a', true); apply(st, c, 'devClose', 'a'); },
      (st) => assert.deepEqual([st.openBy.files.has('a'), st.openBy.sess.has('a')], [false, true])],
    ['search', (st, c) => { apply(st, c, 'searchOpen', 'tree', 'n'); apply(st, c, 'searchType', 'na'); },
      (st) => assert.deepEqual(st.search, { where: 'tree', text: 'na' })],
    ['data settles the attempt', (st, c) => apply(st, c, 'data'), (st, c) => assert.equal(c.settled, 1)],
    ['panel rows: cursor, anchor and marks repaired', (st, c) => {
      c.rows.L = ['a', 'b'];
      st.pan.L.cur = 'gone'; st.pan.L.anchor = 'b'; st.pan.L.marks = new Set(['a', 'gone']);
      apply(st, c, 'focusBack');
    }, (st) => assert.deepEqual([st.pan.L.cur, st.pan.L.anchor, [...st.pan.L.marks]], ['a', 'b', ['a']])],
  ];
  for (const [name, run, check] of cases) {
    const st = newState();
    const c = ctx();
    run(st, c);
    check(st, c);
    assert.ok(name);
  }
  assert.throws(() => apply(newState(), ctx(), 'nope'), { message: '없는 전이: nope' });
});
