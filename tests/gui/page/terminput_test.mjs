// Terminal input's rules and the key bar's: Enter's hurry and wake, the repeated-prefix cut, the
// input method's log (kinds and lengths only), how much history to ask for, snippets and the
// MCP switch's texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as I from '../../../web/terminput.js';
import * as K from '../../../web/keybar.js';
import { vclock } from './terminput_fixture/vclock.js';

test('a sent key: Enter hurries a gone signaling once a second and wakes a down link instead of typing', () => {
  const enter = { k: 'Enter', c: false, a: false, s: false };
  const cases = [
    ['plain key, link up', { k: 'a', c: false, a: false, s: false }, { gone: true, now: 5000, lastHurry: -Infinity },
      { hurry: false, knock: false, send: true }],
    ['Enter, signaling fine', enter, { now: 5000, lastHurry: -Infinity }, { hurry: false, knock: false, send: true }],
    ['Enter, signaling gone', enter, { gone: true, now: 5000, lastHurry: -Infinity }, { hurry: true, knock: false, send: true }],
    ['Enter again within the second', enter, { gone: true, now: 5999, lastHurry: 5000 }, { hurry: false, knock: false, send: true }],
    ['Enter a second later', enter, { gone: true, now: 6000, lastHurry: 5000 }, { hurry: true, knock: false, send: true }],
    ['Enter, link down: wake, no key', enter, { down: true, now: 1, lastHurry: 0 }, { hurry: false, knock: true, send: false }],
    ['Enter, both gone', enter, { down: true, gone: true, now: 9000, lastHurry: 0 }, { hurry: true, knock: true, send: false }],
    ['Ctrl+Enter, link down: dropped', { ...enter, c: true }, { down: true, gone: true, now: 9000, lastHurry: 0 },
      { hurry: false, knock: false, send: false }],
    ['other key, link down: dropped', { k: 'x', c: false, a: false, s: false }, { down: true, now: 1, lastHurry: 0 },
      { hurry: false, knock: false, send: false }],
  ];
  for (const [what, key, st, want] of cases) assert.deepEqual(I.sendPlan(key, st), want, what);
});

test('the repeated prefix of a composition is cut only when the text starts with it', () => {
  const cases = [
    ['한글', '한', { text: '글', cut: 1 }],
    ['한', '한', { text: '', cut: 1 }],
    ['abc', '', { text: 'abc', cut: 0 }],
    ['글한', '한', { text: '글한', cut: 0 }],
    ['ㅎ', '한', { text: 'ㅎ', cut: 0 }],
  ];
  for (const [text, composed, want] of cases) assert.deepEqual(I.prefixCut(text, composed), want, text + '/' + composed);
});

test('the input method log: one line of kinds and lengths, at 60 steps or 600 ms, only after a composition start', () => {
  const c = vclock();
  const lines = [];
  const log = new I.ImeLog((l) => lines.push(l), c);
  // Steps without a composition start are not logged.
  log.step('in.insertText', 1);
  c.advance(600);
  assert.deepEqual(lines, []);
  // A composition gathers until 600 ms after its first step.
  log.step('cs');
  log.step('cu', 1);
  c.advance(599);
  log.step('ce', 2);
  assert.equal(lines.length, 0);
  c.advance(1);
  assert.deepEqual(lines, ['ime: cs cu:1 ce:2']);
  // 60 steps write at once.
  log.step('cs');
  for (let i = 1; i < 60; i++) log.step('cu', i % 3);
  assert.equal(lines.length, 2);
  assert.equal(lines[1].split(' ').length, 61);
  c.advance(1000);
  assert.equal(lines.length, 2, 'the timer of a written batch is gone');
  for (const l of lines) assert.match(l, /^ime:( (cs|ce|cu|in\.\w*|kd229)(:\d+)?)+$/);
});

test('history to hold: the starting page, doubling while empty, one more near the top, back to the minimum at the bottom', () => {
  const cases = [
    ['nothing held', { held: false }, { want: 1, min: 1 }],
    ['held but empty, top not reached', { held: true, back: 1, empty: true }, { want: 2, min: 2 }],
    ['empty from zero pages', { held: true, back: 0, empty: true }, { want: 1, min: 1 }],
    ['empty at the top: nothing more', { held: true, back: 3, empty: true, top: true }, { want: 3, min: 1 }],
    ['near the top: one page more', { held: true, back: 2, nearTop: true }, { want: 3, min: 1 }],
    ['near the top but the top is reached', { held: true, back: 2, nearTop: true, top: true }, { want: 2, min: 1 }],
    ['short history: near the top and at the bottom', { held: true, back: 2, nearTop: true, atBottom: true, min: 2 },
      { want: 2, min: 2 }],
    ['at the bottom with more than the minimum', { held: true, back: 6, atBottom: true, min: 2 }, { want: 2, min: 2 }],
    ['at the bottom at the minimum', { held: true, back: 2, atBottom: true, min: 2 }, { want: 2, min: 2 }],
    ['in the middle', { held: true, back: 4 }, { want: 4, min: 1 }],
  ];
  for (const [what, s, want] of cases) assert.deepEqual(I.sbChoice(s), want, what);
});

test('edge scrolling and wheel kinds', () => {
  assert.deepEqual([1, 19, 20, 41, 100, 0].map((o) => I.edgeRows(o, 20)), [1, 1, 2, 3, 3, 1]);
  const w = [[0, -3], [0, 3], [-5, 1], [5, -1], [2, 2]].map(([x, y]) => I.wheelKind(x, y));
  assert.deepEqual(w, ['wheelup', 'wheeldown', 'wheelleft', 'wheelright', 'wheeldown']);
});

test('snippets: read only strings, stored as one cleaned line, matched without case', () => {
  assert.deepEqual(K.snipRead('["a", 3, null, "b", {"x":1}]'), ['a', 'b']);
  assert.deepEqual(K.snipRead('{"a":1}'), []);
  assert.deepEqual(K.snipRead('not json'), []);
  assert.deepEqual(K.snipRead(null), []);
  const clean = [
    ['ls -l\r\n| wc', 'ls -l | wc'],
    ['\t\tgit log\n\n\n--oneline  ', 'git log --oneline'],
    ['a\r\r\tb', 'a b'],
    ['  two  spaces  ', 'two  spaces'],
  ];
  for (const [raw, want] of clean) assert.equal(K.snipClean(raw), want, JSON.stringify(raw));
  assert.equal(K.snipSave(['x'], ' \r\n\t '), null, 'an empty text is not saved');
  assert.deepEqual(K.snipSave(['x', 'y'], 'z\nz'), ['x', 'y', 'z z'], 'appends');
  assert.deepEqual(K.snipSave(['x', 'y'], 'w', 1), ['x', 'w'], 'an edit replaces');

  const hist = Array.from({ length: 80 }, (_, i) => 'make t' + i);
  let r = K.snipRows(['Git Status', 'ls'], hist, 'git');
  assert.deepEqual(r.snips, [{ t: 'Git Status', i: 0 }]);
  assert.deepEqual([r.hist, r.histNone], [[], '맞는 명령이 없습니다']);
  r = K.snipRows(['ls'], hist, 'MAKE');
  assert.equal(r.snipNone, '맞는 스니펫이 없습니다');
  assert.equal(r.hist.length, 50, 'the first 50 commands');
  assert.equal(r.hist[0], 'make t0');
  r = K.snipRows([], [], '');
  assert.deepEqual([r.snipNone, r.histNone], ['저장한 스니펫이 없습니다', '친 명령이 없습니다']);
  r = K.snipRows([], null, '');
  assert.deepEqual([r.hist, r.histNone], [[], ''], 'still reading: no empty text');
});

test('the MCP switch: tooltips by state and the note after a flip', () => {
  const tips = [
    [{ s: 'yes' }, 'vantrel MCP 해제 — box 의 클로드에서 뺍니다'],
    [{ s: 'no' }, 'vantrel MCP 등록 — box 의 클로드가 vantrel(기기 이름·주소)를 씁니다'],
    [{ s: 'old' }, 'vantrel MCP — box 의 ' + K.MCP_OLD],
    [{ s: 'err', fail: '끊겼다' }, 'vantrel MCP — 상태를 못 읽었습니다: 끊겼다'],
    [{ s: 'no', asking: true }, 'vantrel MCP — 상태를 묻는 중'],
    [{ s: '' }, 'vantrel MCP — 상태를 묻는 중'],
  ];
  for (const [rec, want] of tips) assert.equal(K.mcpTip(rec, 'box'), want, JSON.stringify(rec));
  const tail = ' — 그 기기에 떠 있는 claude 는 닫고 다시 띄워야 바뀐 등록을 씁니다';
  const notes = [
    [true, { registered: true }, 'box 에 MCP 를 등록했습니다' + tail],
    [false, { registered: false }, 'box 에서 MCP 를 해제했습니다' + tail],
    [true, { registered: false, exit: 1, output: 'claude: not found' }, 'MCP 등록이 안 됐습니다: claude: not found'],
    [false, { registered: true, exit: 2, output: '' }, 'MCP 해제가 안 됐습니다: 종료 코드 2'],
  ];
  for (const [wish, ans, want] of notes) assert.equal(K.mcpSetText(wish, 'box', ans), want);
});

test('drawing figures every 200 frames, and scroll lines at most 30 a minute', () => {
  const lines = [];
  const d = new I.DrawLog((l) => lines.push(l), () => ({ heap: 3 * 1048576, nodes: 812 }));
  for (let i = 0; i < 199; i++) d.add(i % 2 ? 1 : 3);
  d.add(undefined);
  assert.deepEqual(lines, [], 'a redraw that drew nothing does not count');
  d.add(9);
  assert.deepEqual(lines, ['draw: 200 frames mean=2.04ms max=9.00ms heap=3.0MB nodes=812']);
  const c = vclock();
  const out = [];
  const r = new I.RateLog((l) => out.push(l), c, 30);
  for (let i = 0; i < 35; i++) r.line('j' + i);
  assert.equal(out.length, 30);
  c.advance(59999);
  r.line('late');
  assert.equal(out.length, 30);
  c.advance(1);
  r.line('next');
  assert.deepEqual(out.slice(30), ['next (+6 not logged)']);
});
