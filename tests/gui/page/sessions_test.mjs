// The sessions view's pure rules as tables: placing a session at a typed address, the saved
// layout merged into the current tabs, session rows from a list, and the pane notes and overlays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { placeAt, layoutMerge, layoutText, sessRows, noteRow, paneNote, paneOverlay, watchGroups, afterClose, tabLabel } from '../../../web/sessions.js';

const L = (dev, sid) => ({ dev, sid });

test('placing a session at an address', () => {
  const one = { TABS: ['local:s1'], PANES: {}, PANEACT: {}, tab: 'local:s1' };
  const two = {
    TABS: ['local:s1', 'local:s3', 'nas:@rd'],
    PANES: { 'local:s1': { dir: 'v', kids: [L('local', 's1'), L('local', 's2')] } },
    PANEACT: {}, tab: 'local:s1',
  };
  const cases = [
    // [name, state, session, typed, message or the tabs and trees after, closed]
    ['2 with one tab: a new tab', one, 'local:s9', '2', { TABS: ['local:s1', 'local:s9'], tab: 'local:s9' }],
    ['3 with one tab names tab 2', one, 'local:s9', '3', '다음 자리는 [2] 입니다'],
    ['a new tab takes pane 1 only', one, 'local:s9', '2:2', '다음 자리는 [2] 입니다'],
    ['not an address', one, 'local:s9', 'a:b', '자리는 1:2 처럼 칩니다'],
    ['zero', one, 'local:s9', '0', '자리는 1:2 처럼 칩니다'],
    ['a remote desktop tab', two, 'local:s9', '3', '탭 3 은 원격 데스크탑입니다'],
    ['beyond the next pane', two, 'local:s9', '1:4', '다음 자리는 [1:3] 입니다'],
    ['the next pane of its own tab', two, 'local:s2', '1:3', '이미 이 탭에 있습니다 — 다음 자리는 [1:2] 입니다'],
    ['already there', two, 'local:s2', '1:2', { TABS: two.TABS, tab: 'local:s1', act: 'local:s2' }],
    ['the next pane: split in the tab\'s direction, its old tab closes', two, 'local:s3', '1:3', {
      TABS: ['local:s1', 'nas:@rd'], tab: 'local:s1', act: 'local:s3',
      tree: { dir: 'v', kids: [L('local', 's1'), L('local', 's2'), L('local', 's3')] },
    }],
    ['a one-pane tab splits side by side', one, 'local:s9', '1:2', {
      TABS: ['local:s1'], tab: 'local:s1', act: 'local:s9', tree: { dir: 'h', kids: [L('local', 's1'), L('local', 's9')] },
    }],
    ['an occupied pane, from the tree only: the displaced one is closed if idle', two, 'local:s9', '1:1', {
      TABS: ['local:s9', 'local:s3', 'nas:@rd'], tab: 'local:s9', act: 'local:s9', close: 'local:s1',
    }],
    ['an occupied pane, shown elsewhere: the two swap', two, 'local:s3', '1:2', {
      TABS: ['local:s1', 'local:s2', 'nas:@rd'], tab: 'local:s1', act: 'local:s3', close: '',
      tree: { dir: 'v', kids: [L('local', 's1'), L('local', 's3')] },
    }],
  ];
  for (const [name, s, key, typed, want] of cases) {
    const r = placeAt(s, key, typed);
    if (typeof want === 'string') {
      assert.equal(r.msg, want, name);
      continue;
    }
    assert.equal(r.msg, undefined, name);
    assert.deepEqual(r.s.TABS, want.TABS, name);
    assert.equal(r.s.tab, want.tab, name);
    if (want.act) assert.equal(r.s.PANEACT[r.s.tab], want.act, name);
    if (want.tree) assert.deepEqual(r.s.PANES[r.s.tab], want.tree, name);
    if ('close' in want) assert.equal(r.close, want.close, name);
  }
  // The state handed in is not changed.
  assert.deepEqual(one, { TABS: ['local:s1'], PANES: {}, PANEACT: {}, tab: 'local:s1' });
});

test('a saved layout merged into the current tabs', () => {
  const saved = {
    tabs: ['local:s1', 'nas:s5', 'local:s2', 'nas:@rd'],
    panes: { 'local:s1': { dir: 'h', kids: [{ sid: 's1' }, L('local', 's4'), L('pc', 's8')], frac: [1, 2, 3] } },
    act: { 'local:s1': 's4', 'nas:s5': 'nas:s5' },
    tab: 'local:s2',
    treehid: true,
  };
  const text = JSON.stringify(saved);
  // This PC lists s1 and s2 (s4 went); nas is not listed yet, and a tab of it is open now.
  const cur = { TABS: ['nas:s6', 'local:s9'], PANES: {}, PANEACT: {}, tab: 'local:s9' };
  const m = layoutMerge(cur, text, { ready: () => false, localSids: ['s1', 's2'] });
  assert.deepEqual(m.TABS, ['nas:s6', 'local:s1', 'nas:s5', 'local:s2', 'nas:@rd']);
  assert.deepEqual(m.PANES['local:s1'], { dir: 'h', kids: [L('local', 's1'), L('pc', 's8')], frac: [1, 3] });
  assert.equal(m.PANEACT['local:s1'], 'local:s4');
  assert.equal(m.tab, 'local:s2', 'the current tab is gone, so the saved one');
  assert.deepEqual(m.ask.sort(), ['nas', 'pc']);
  assert.equal(m.treehid, true);
  // An empty local list keeps every local session; a later saved tab goes before a present one.
  const m2 = layoutMerge({ TABS: ['nas:s5'], PANES: {}, PANEACT: {}, tab: 'nas:s5' }, text, { ready: () => false, localSids: [] });
  assert.deepEqual(m2.TABS, ['local:s1', 'nas:s5', 'local:s2', 'nas:@rd']);
  assert.equal(m2.PANES['local:s1'].kids.length, 3);
  assert.equal(m2.tab, 'nas:s5', 'the current tab stays');
  // A tree left empty drops its tab; a listed device's current tabs give way to the saved ones.
  const m3 = layoutMerge({ TABS: ['nas:s6'], PANES: {}, PANEACT: {}, tab: 'nas:s6' },
    JSON.stringify({ tabs: ['local:s1', 'local:s2'], panes: { 'local:s1': { dir: 'v', kids: [L('local', 's4')] } } }),
    { ready: () => true, localSids: ['s2'] });
  assert.deepEqual(m3.TABS, ['local:s2']);
  assert.equal(m3.tab, 'local:s2');
  for (const bad of ['', 'not json', '{"panes":{}}', 'null', '[1]']) {
    assert.equal(layoutMerge(cur, bad, { ready: () => false, localSids: [] }), null, bad);
  }
  // The text round-trips.
  const s = { TABS: ['local:s1'], PANES: {}, PANEACT: { 'local:s1': 'local:s1' }, tab: 'local:s1' };
  const back = layoutMerge({ TABS: [], PANES: {}, PANEACT: {}, tab: '' }, layoutText(s, false), { ready: () => true, localSids: ['s1'] });
  assert.deepEqual([back.TABS, back.tab, back.treehid], [['local:s1'], 'local:s1', false]);
});

test('session rows from a list', () => {
  const old = [
    { name: 'a', sid: 's1', at: '/x', used: 5, gone: false },
    { name: 'b', sid: 's2', at: '/y', used: 0, gone: false },
    { name: 'c', sid: 's3', at: '/z', used: 0, gone: false },
  ];
  const list = [{ id: 's1', name: '', dir: '' }, { id: 's3', name: 'vim', dir: '/w' }, { id: 's4', name: 'new' }];
  const shown = (sid) => sid === 's2';
  // Another device: s2 still shown stays, gone, where it was; the server's name and folder win.
  const r = sessRows(old, list, '/home', shown, true);
  assert.deepEqual(r.map((x) => [x.sid, x.name, x.at, x.used, x.gone]), [
    ['s1', 'a', '/x', 5, false], ['s2', 'b', '/y', 0, true], ['s3', 'vim', '/w', 0, false], ['s4', 'new', '/home', 0, false],
  ]);
  assert.ok(r[1].ended && r[1].id === 's2', 'the tree reads id and ended');
  // This PC: no gone rows; a list that is not a list gives none.
  assert.deepEqual(sessRows(old, list, '/home', shown, false).map((x) => x.sid), ['s1', 's3', 's4']);
  assert.deepEqual(sessRows(old, null, '', shown, false), []);
  // A push: a changed name, then a new row.
  const n = noteRow(noteRow(old, { id: 's2', name: 'top' }, '/h'), { id: 's9', name: 'sh', dir: '' }, '/h');
  assert.deepEqual(n.map((x) => [x.sid, x.name, x.at]), [['s1', 'a', '/x'], ['s2', 'top', '/y'], ['s3', 'c', '/z'], ['s9', 'sh', '/h']]);
});

test('pane notes and overlays, first that holds', () => {
  const up = { local: false, online: true, ns: false, linkDown: false, knock: null };
  const none = { copied: '', ended: false, repairing: false, connecting: false, failed: false };
  const cases = [
    ['copied wins', { ...up, ns: true }, { copied: '복사했습니다' }, '복사했습니다', { h: 'Connection Lost', hint: 'Press Enter to Reconnect...' }],
    ['no signaling', { ...up, ns: true }, {}, '시그널 서버와 끊겼습니다 — 이 기기의 네트워크를 확인하세요', { h: 'Connection Lost', hint: 'Press Enter to Reconnect...' }],
    ['offline', { ...up, online: false }, {}, '꺼짐', { h: 'Connection Lost', hint: '' }],
    ['connecting', up, { connecting: true }, '연결 중', { h: 'Connecting...', hint: '' }],
    ['failed', up, { failed: true }, '연결 실패', { h: 'Connection Lost', hint: '' }],
    ['ended', up, { ended: true }, '세션이 종료됐습니다', null],
    ['repairing', up, { repairing: true }, '연결 중…', { h: 'Reconnecting...', hint: '' }],
    ['link down, waking', { ...up, linkDown: true, knock: 1 }, {}, '다시 붙는 중…', { h: 'Connecting...', hint: '' }],
    ['link down', { ...up, linkDown: true }, {}, '세션 서버와 끊겼습니다 — Enter 를 누르면 다시 붙습니다', { h: 'Connection Lost', hint: 'Press Enter to Reconnect...' }],
    ['all well', up, {}, '', null],
    ['this PC never has an overlay', { ...up, local: true, online: false }, { ended: true }, '세션이 종료됐습니다', null],
  ];
  for (const [name, d, c, note, ov] of cases) {
    assert.equal(paneNote(d, { ...none, ...c }), note, name);
    assert.deepEqual(paneOverlay(d, { ...none, ...c }), ov, name);
  }
});

test('watch groups, the tab after a close, tab labels', () => {
  const PANES = { 'local:s1': { dir: 'h', kids: [L('local', 's1'), L('nas', 's2'), L('pc', 's3'), L('local', 's4')] } };
  assert.deepEqual(watchGroups(PANES, 'local:s1', (d) => d !== 'pc'), { local: ['local:s1', 'local:s4'], nas: ['nas:s2'] });
  assert.deepEqual(watchGroups(PANES, 'nas:@rd', () => true), {});
  assert.deepEqual(watchGroups(PANES, '', () => true), {});
  assert.deepEqual([afterClose(['a', 'c'], 1), afterClose(['a', 'b'], 2), afterClose([], 0)], ['c', 'b', '']);
  assert.deepEqual([tabLabel('nas:s1', 'nas', false, 'bash'), tabLabel('local:s1', 'desk', true, 'bash'), tabLabel('nas:@rd', 'nas', false, '')],
    ['nas:bash', 'bash', '💻 nas']);
});
