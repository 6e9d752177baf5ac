// The terminal view's pure rules: copy text, links, loopback rewrite, held scroll-back and the
// big-board shift.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as T from '../../../web/term.js';

// A line from text: one span per run of single-width text, `{wide}` for a double-width run.
const sp = (t, o = {}) => ({ t, w: Array.from(t).length * (o.d ? 2 : 1), ...o });
const L = (t, w = false) => ({ s: typeof t === 'string' ? [sp(t)] : t, ...(w ? { w: true } : {}) });
const frame = (rows, o = {}) => ({ c: 20, r: rows.length, l: rows.map((x) => (typeof x === 'string' ? L(x) : x)), b: 0, g: 1, x: 0, y: 0, v: true, ...o });

test('copy text joins soft wraps, trims ends and keeps program-split lines whole', () => {
  const pad = (s, n = 20) => s.padEnd(n);
  const cases = [
    // [what, rows, range, want]
    ['wrapped row: no break, its trailing blanks kept', [pad('hello  world  '), L(pad('again'), true)],
      { r0: 0, c0: 6, r1: 1, c1: 20 }, ' world        again'],
    ['two output lines stay two lines', [pad('first line'), pad('second')],
      { r0: 0, c0: 0, r1: 1, c1: 20 }, 'first line\nsecond'],
    ['partial last row keeps what was picked', [pad('abc def')], { r0: 0, c0: 0, r1: 0, c1: 5 }, 'abc d'],
    ['tabs and blanks trimmed from a row selected to its end', [pad('x\t'), pad('y')],
      { r0: 0, c0: 0, r1: 1, c1: 20 }, 'x\ny'],
    ['a long command split over three indented rows copies as one line',
      ['$ cat /srv/data/long', '  /path/to/the/file.', '  txt --all'],
      { r0: 0, c0: 0, r1: 2, c1: 20 }, '$ cat /srv/data/long/path/to/the/file.txt --all'],
    ['a continuation starting with a dash keeps one blank', ['$ cmd aaaaaa bbbbbbb', '  -flag'],
      { r0: 0, c0: 0, r1: 1, c1: 20 }, '$ cmd aaaaaa bbbbbbb -flag'],
    ['an indented next row that does not fit the word left over joins with a blank',
      [pad('one two three four'), '  fivefivefive'], { r0: 0, c0: 0, r1: 1, c1: 20 }, 'one two three four fivefivefive'],
    ['an indented row after a short line keeps its break', [pad('short'), pad('  item')],
      { r0: 0, c0: 0, r1: 1, c1: 20 }, 'short\n  item'],
  ];
  for (const [what, rows, rg, want] of cases) assert.equal(T.gridSelText(frame(rows), rg), want, what);
});

test('copy text counts double-width characters as two cells', () => {
  const f = frame([L([sp('가나다', { d: true }), sp('ab')])]);
  assert.equal(T.gridSelText(f, { r0: 0, c0: 2, r1: 0, c1: 7 }), '나다a');
  // A cell half-covered by the selection takes its whole character.
  assert.equal(T.gridSelText(f, { r0: 0, c0: 1, r1: 0, c1: 3 }), '가나');
  // Rows are absolute: a frame lower in the session maps them through its base.
  const g = { ...frame(['top', 'next']), b: 500 };
  assert.equal(T.gridSelText(g, { r0: 501, c0: 0, r1: 501, c1: 4 }), 'next');
});

test('links: wrapped addresses, trailing punctuation, brackets and hyperlink cells', () => {
  const url = 'see https://ex.com/a_(b)/c.';
  const cases = [
    // [what, frame, row, cell, want]
    ['second row of a wrapped address opens the whole of it',
      frame([L('go https://example.c'), L('om/path/x). more', true)], { c: 20 }), 1, 3, 'https://example.com/path/x'],
    ['a bracket pair inside is kept, a final full stop is not', frame([url]), 0, 10, 'https://ex.com/a_(b)/c'],
    ['a click beside the address finds none', frame([url]), 0, 1, ''],
    ['an address stops at quotes and angle brackets', frame(['<http://a.b/x>"q']), 0, 5, 'http://a.b/x'],
    ['other schemes are not links', frame(['file:///etc/passwd ftp://x']), 0, 3, ''],
    ['scheme in any case', frame(['HTTPS://A.B/C']), 0, 2, 'HTTPS://A.B/C'],
    ['a cell hyperlink wins', frame([L([sp('click', { l: 'https://h.example/p' }), sp(' here')])]), 0, 2, 'https://h.example/p'],
    ['a hyperlink that is not a web address is not opened', frame([L([sp('click', { l: 'javascript:alert(1)' })])]), 0, 2, ''],
  ];
  for (const [what, f, r, c, want] of cases) assert.equal(T.gridLinkAt(f, r, c), want, what);
  assert.equal(T.linkTrim('https://a.b/x)];,'), 'https://a.b/x');
  assert.equal(T.linkTrim('https://a.b/{x}'), 'https://a.b/{x}');
  assert.equal(T.linkOpens('https://a'), true);
  assert.equal(T.linkOpens('javascript:alert(1)'), false);
});

test('loopback addresses of another device open on that device', () => {
  const cases = [
    ['http://localhost:8080/app?q=1#top', 'nas', 'http://nas.vantrel.internal:8080/app?q=1#top'],
    ['https://user:pw@127.0.0.1/x', 'nas', 'https://nas.vantrel.internal/x'],
    ['http://0.0.0.0:3000', 'nas', 'http://nas.vantrel.internal:3000/'],
    ['http://[::1]:5173/', 'nas', 'http://nas.vantrel.internal:5173/'],
    ['http://LOCALHOST:1/', 'nas', 'http://nas.vantrel.internal:1/'],
    ['https://example.com/', 'nas', 'https://example.com/'],
    ['http://localhost:8080/', '', 'http://localhost:8080/'],
    ['not a url', 'nas', 'not a url'],
  ];
  for (const [a, dev, want] of cases) assert.equal(T.urlToDevice(a, dev), want, a);
});

test('held scroll-back follows the frames and drops what no longer lines up', () => {
  const rows = (from, n) => Array.from({ length: n }, (_, i) => L('line ' + (from + i)));
  const f = (b, o = {}) => ({ c: 20, r: 3, l: rows(b, 3), b, g: 1, x: 0, y: 2, v: true, ...o });
  const held = (k) => (T.sbHeld(k) ? T.sbHeld(k).l.map((l) => l.s[0].t) : null);
  const k = 'd:1';
  T.sbReset();
  T.sbFollow(k, f(10));
  assert.equal(T.sbTake(k, { b: 7, l: rows(7, 3), top: false, back: 1 }), 3);
  assert.equal(T.sbMin(k), 1);
  // Two lines scroll off: they come from the last frame.
  T.sbFollow(k, f(12));
  assert.deepEqual(held(k), ['line 7', 'line 8', 'line 9', 'line 10', 'line 11']);
  const live = f(12);
  const v = T.gridView(live, k);
  assert.equal(v.b, 7);
  assert.equal(v.l.length, 8);
  assert.equal(v.l[5].s[0].t, 'line 12');
  assert.equal(v.y, 2 + 5);
  assert.equal(T.gridView(live, k), v, 'the joined view is cached for the same frame');
  // The screen moved back up (cleared lines): cut to the new top.
  T.sbFollow(k, f(9));
  assert.deepEqual(held(k), ['line 7', 'line 8']);
  // A jump larger than the last frame: nothing carried, all dropped.
  T.sbFollow(k, f(30));
  assert.equal(T.sbHas(k), false);
  // A new buffer generation drops the held lines and logs one gauge line.
  const logged = [];
  T.sbGaugeTo((s) => logged.push(s));
  T.sbTake(k, { b: 27, l: rows(27, 3), top: true, back: 2 });
  T.sbFollow(k, f(30, { g: 2 }));
  assert.equal(T.sbHas(k), false);
  assert.equal(logged.length, 1);
  assert.match(logged[0], /^sbg gen/);
  // The alternate screen holds none.
  T.sbTake(k, { b: 27, l: rows(27, 3), top: true, back: 2 });
  T.sbFollow(k, f(0, { alt: true, g: 2 }));
  assert.equal(T.sbHas(k), false);
  T.sbGaugeTo(null);
});

test('held scroll-back is capped, moving its base and clearing its top', () => {
  const k = 'd:cap';
  T.sbReset(k);
  const many = Array.from({ length: T.SBCAP }, () => L('x'));
  const scr = (b) => ({ c: 20, r: 3, l: [L('a'), L('b'), L('c')], b, g: 1, y: 0 });
  T.sbFollow(k, scr(T.SBCAP));
  T.sbTake(k, { b: 0, l: many, top: true, back: 9 });
  T.sbFollow(k, scr(T.SBCAP + 2));
  const sb = T.sbHeld(k);
  assert.equal(sb.l.length, T.SBCAP);
  assert.equal(sb.base, 2);
  assert.equal(sb.top, false);
  assert.equal(sb.l[T.SBCAP - 1].s[0].t, 'b');
});

test('big-board shift: moves measured, noise and still rows ignored', () => {
  const board = (s) => s.split('|');
  const cases = [
    // [what, old, new, want]
    ['pushed up by one line', 'a|b|c|d|e|', 'b|c|d|e|f|', -1],
    ['moved down by two (scrolled back)', 'c|d|e|f|g|h|i', 'a|b|c|d|e|f|g', 2],
    ['nothing changed', 'a|b|c', 'a|b|c', 0],
    ['one moved row is not enough', 'a|b|x|y', 'b|q|z|w', 0],
    ['rows that stayed outnumber those that moved', 'a|a2|s1|s2|s3|s4|s5', 'x|a|s1|s2|s3|s4|s5', 0],
    ['empty rows never count', '|||a|b', 'a|b|||', -3],
  ];
  for (const [what, o, n, want] of cases) assert.equal(T.bigShift(board(o), board(n)), want, what);
  // Only the body is measured: a changing fixed bottom does not spoil the measure.
  assert.equal(T.bigShift(board('a|b|c|d|X1|Y1'), board('b|c|d|e|X2|Y2')), 0);
  assert.equal(T.bigShift(board('a|b|c|d|X1|Y1'), board('b|c|d|e|X2|Y2'), 0, 4), -1);
});

test('big board: the input box stays at the bottom, the wheel moves the conversation first', () => {
  const rule = '─'.repeat(80);
  const rows = [];
  for (let i = 0; i < 64; i++) rows.push('line ' + i);
  rows.push('', rule, '> type here', rule, '  ? for shortcuts', '', '', '');
  assert.equal(rows.length, 72);
  const f = { c: 80, r: 72, l: rows.map((t) => L(t)), b: 0, g: 1, x: 2, y: 66, v: true, alt: true, mo: true };
  const k = 'd:big';
  const txt = (v) => v.l.map((l) => (l.s[0] ? l.s[0].t : ''));
  // Without the window's rows, or without mouse tracking, the board is shown as it is.
  assert.equal(T.gridView(f, k), f);
  T.bigRows(k, 36);
  assert.equal(T.gridView({ ...f, mo: false }, k).l.length, 72);
  let v = T.gridView(f, k);
  assert.equal(v.l.length, 36);
  assert.deepEqual(txt(v).slice(29), [rule, '> type here', rule, '  ? for shortcuts', '', '', '']);
  assert.equal(txt(v)[28], 'line 63');
  assert.equal(txt(v)[0], 'line 35');
  assert.equal(v.y, 30, 'the cursor follows its row');
  assert.equal(T.bigRow(v, 30), 66);
  // 35 lines of room: eleven notches of 3, one of 2, then the notches go to the program.
  let moved = 0;
  while (T.bigWheel(k, v, true)) {
    moved++;
    v = T.gridView(f, k);
  }
  assert.equal(moved, 12);
  assert.equal(txt(v)[0], 'line 0');
  assert.equal(txt(v)[29], rule);
  assert.equal(v.v, true);
  assert.equal(T.bigWheel(k, v, false), true);
  // New output pushes the conversation up by two: the window keeps showing the same lines.
  const before = txt(T.gridView(f, k)).slice(0, 29);
  const more = rows.slice(2, 64).concat(['line 64', 'line 65'], rows.slice(64));
  const g = { ...f, l: more.map((t) => L(t)) };
  assert.deepEqual(txt(T.gridView(g, k)).slice(0, 29), before);
  T.bigDrop(k);
  assert.equal(T.gridView(f, k), f);
});

test('alternate-screen selection follows its text and hides while the text is gone', () => {
  const alt = (rows) => ({ c: 20, r: rows.length, l: rows.map((t) => L(t)), b: 0, g: 1, x: 0, y: 0, v: true, alt: true });
  const k = 'd:alt';
  const f = alt(['head', 'alpha beta', '', 'gamma', 'tail']);
  T.gridSelSet(k, { r: 1, c: 0 });
  T.gridSelExtend({ r: 3, c: 5 });
  T.gridSelPin(f);
  // Scrolled up by one: the selection moves with its text, the empty pinned row not counting.
  const up = alt(['alpha beta', 'x', 'gamma', 'tail', 'more']);
  T.gridSelTrack(k, up);
  assert.deepEqual(T.gridSelRange(k), { r0: 0, c0: 0, r1: 2, c1: 5 });
  assert.equal(T.gridSelText(up, T.gridSelRange(k)), 'alpha beta\nx\ngamma');
  // The text is gone: hidden, not cleared; it comes back when the text does.
  T.gridSelTrack(k, alt(['other', 'screen', 'now', '', '']));
  assert.equal(T.gridSelRange(k), null);
  T.gridSelTrack(k, alt(['', '', 'alpha beta', '', 'gamma']));
  assert.deepEqual(T.gridSelRange(k), { r0: 2, c0: 0, r1: 4, c1: 5 });
  // The nearest place wins when the text stands twice.
  assert.equal(T.gridSelShift(['a', 'b'], ['a', 'b', 'x', 'y', 'z', 'a', 'b'], 2), -2);
  assert.equal(T.gridSelShift(['', ''], ['a'], 0), null);
  T.gridSelClear();
});

test('gauge lines: at most 120 a minute, the rest counted into the next minute\'s first line', () => {
  const got = [];
  T.sbGaugeTo((s) => got.push(s));
  const t0 = 600000 * 60;
  for (let i = 0; i < 125; i++) T.sbGauge('e' + i, t0 + i);
  assert.equal(got.length, 120);
  T.sbGauge('next', t0 + 60000);
  assert.equal(got[120], 'sbg next (+5 unlogged)');
  T.sbGaugeTo(null);
});

test('big board: debt and hold are paid to the program as wheel-up notches on the clock', () => {
  const rule = '─'.repeat(80);
  // The conversation's lines from `s` on, then the input box.
  const board = (s) => {
    const rows = [];
    for (let i = s; i < s + 64; i++) rows.push('line ' + i);
    rows.push('', rule, '> type here', rule, '  ? for shortcuts', '', '', '');
    return { c: 80, r: 72, l: rows.map((t) => L(t)), b: 0, g: 1, x: 2, y: 66, v: true, alt: true, mo: true };
  };
  const k = 'd:pay';
  let now = 1000;
  const sent = [];
  T.bigClock(() => now);
  T.bigPayTo((key, x, y, n) => sent.push([key, x, y, n]));
  T.bigRows(k, 36);
  const top = (f) => T.gridView(f, k).l[0].s[0].t;
  let v = T.gridView(board(0), k);
  while (T.bigWheel(k, v, true)) v = T.gridView(board(0), k);
  assert.equal(top(board(0)), 'line 0');
  assert.equal(T.bigPay(k), 0, 'at the top with nothing owed, nothing is sent');
  // Output pushes the conversation up by 2 past the window's top: 2 lines owed, one notch, at
  // the middle column a third of the way down the window (window row 12 shows board row 12).
  assert.equal(top(board(2)), 'line 2');
  assert.equal(T.bigPay(k), 1);
  assert.deepEqual(sent.pop(), [k, 40, 12, 1]);
  now += 100;
  assert.equal(T.bigPay(k), 0, 'a notch on its way covers the debt');
  // The program scrolls back by its 3 lines: the window shows the line it showed first.
  assert.equal(top(board(-1)), 'line 0');
  now += 100;
  assert.equal(T.bigPay(k), 0, 'paid');
  // A larger push: 20 lines owed are 7 notches, sent 6 at a time and 60 ms apart.
  T.gridView(board(19), k);
  now += 1000;
  assert.equal(T.bigPay(k), 6);
  T.gridView(board(18), k);
  now += 30;
  assert.equal(T.bigPay(k), 0, 'not within 60 ms of the last send');
  // The program stays put: 400 ms after the send without a shift, the debt is dropped.
  now += 400;
  assert.equal(T.bigPay(k), 0);
  T.gridView(board(18), k);
  now += 1000;
  assert.equal(T.bigPay(k), 0, 'the dropped debt is not sent later');
  assert.deepEqual(sent.map((x) => x[3]), [6]);
  T.bigPayTo(null);
  T.bigClock(null);
  T.bigDrop(k);
});

test('painted blocks grow one pixel into a neighbour that covers the shared edge', () => {
  const B = T.BLOCK;
  const cases = [
    // [what, glyph, right, below, want {r, b}]
    ['full over full, full to the right', '█', '█', ['█'], { r: [true], b: [true] }],
    ['upper half beside a lower half: the edges do not meet', '▀', '▄', ['█'], { r: [false], b: [false] }],
    ['lower half over an upper half: grows down, not into a blank', '▄', undefined, ['▀'], { r: [false], b: [true] }],
    ['left half touches no right edge; its bottom meets a left half below', '▌', '█', ['▌'], { r: [false], b: [true] }],
    ['a run grows down only when every cell below covers it', '█', undefined, ['█', '▐', '█'], { r: [false], b: [false] }],
    ['a shade never grows, nor does anything into a shade', '▒', '█', ['█'], { r: [false], b: [false] }],
    ['nothing grows into a shade', '█', '▒', ['░'], { r: [false], b: [false] }],
    ['the L-shaped quadrant: the bar on the right grows into the next cell', '▟', '▙', ['▀'], { r: [true, true], b: [true, true] }],
    ['a line continues right and down into lines that take it', '┌', '─', ['│'], { r: true, b: true }],
    ['a line ending short grows nowhere', '┘', '─', ['│'], { r: false, b: false }],
    ['a line beside a block does not grow into it', '─', '█', [undefined], { r: false, b: false }],
  ];
  for (const [what, g, right, below, want] of cases) {
    assert.deepEqual(T.blockGrow(B[g], B[right], below.map((x) => B[x])), want, what);
  }
  // Only glyphs that span the whole cell's width may stretch over a run.
  assert.deepEqual(['█', '▀', '▄', '─', '▌', '▐', '▚', '│', '●'].map((g) => !B[g].ns), [true, true, true, true, false, false, false, false, false]);
});

test('big board: the pill row keeps the pill and its margins, the rows after it to the rule show empty', () => {
  const rule = '─'.repeat(80);
  const bg = { b: '#333333' };
  const pillRow = { s: [{ t: 'junk ', w: 5 }, { t: '  ', w: 2, ...bg }, { t: '(ctrl+End)', w: 10, ...bg, a: 1 }, { t: ' ', w: 1, ...bg }, { t: '  more', w: 6 }] };
  const rows = [];
  for (let i = 0; i < 60; i++) rows.push(L('line ' + i));
  rows.push(L(''), pillRow, L('left behind'), L('  and this'), L(rule), L('> type here'), L(rule), L('  ? for shortcuts'), L(''), L(''), L(''));
  const f = { c: 80, r: rows.length, l: rows, b: 0, g: 1, x: 2, y: 65, v: true, alt: true, mo: true };
  const k = 'd:pill';
  T.bigRows(k, 36);
  const v = T.gridView(f, k);
  const texts = v.l.map((l) => T.rowCells(l).map((x) => x.t).join(''));
  const at = texts.findIndex((t) => t.includes('(ctrl+End)'));
  assert.equal(texts[at], '       (ctrl+End) ', 'the row cut to the pill and its blanks of the same background');
  assert.deepEqual(texts.slice(at + 1, at + 4), ['', '', rule]);
  // The pill keeps its own style and cells.
  const cells = T.rowCells(v.l[at]);
  assert.equal(cells[7].sp.a, 1);
  assert.equal(cells[7].c, 7);
  assert.equal(T.bigPillRow(L('no pill here')).s[0].t, 'no pill here');
  // A pill shows: the page-down key is the program's, not the window's.
  assert.equal(T.bigPageDown(k, v), false);
  T.bigDrop(k);
});
