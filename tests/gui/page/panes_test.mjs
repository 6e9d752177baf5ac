// The sessions view's pane trees and the terminal's key routing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as P from '../../../web/panes.js';

const lf = (sid, dev = 'd') => ({ dev, sid });
const shape = (n) => (n.kids ? n.dir + '(' + n.kids.map(shape).join(' ') + ')' : n.sid);

test('splitting: same direction joins the row, the other direction nests', () => {
  let t = lf('1');
  t = P.paneSplit(t, 'd:1', lf('2'), 'h');
  t = P.paneSplit(t, 'd:2', lf('3'), 'h');
  assert.equal(shape(t), 'h(1 2 3)', 'two side-by-side splits give three equal panes in one row');
  assert.equal(t.frac, undefined);
  t = { ...t, frac: [2, 1, 1] };
  const u = P.paneSplit(t, 'd:1', lf('4'), 'h');
  assert.equal(shape(u), 'h(1 4 2 3)');
  assert.deepEqual(P.fracOf(u), [1, 1, 1, 1], 'weights reset to equal');
  const v = P.paneSplit(t, 'd:2', lf('5'), 'v');
  assert.equal(shape(v), 'h(1 v(2 5) 3)');
  assert.deepEqual(v.frac, [2, 1, 1]);
});

test('closing a pane collapses branches and keeps the other weights', () => {
  const t = { dir: 'h', kids: [lf('1'), { dir: 'v', kids: [lf('2'), lf('3')] }, lf('4')], frac: [1, 2, 3] };
  const cases = [
    ['d:3', 'h(1 2 4)', [1, 2, 3]],
    ['d:1', 'h(v(2 3) 4)', [2, 3]],
    ['d:9', 'h(1 v(2 3) 4)', [1, 2, 3]],
  ];
  for (const [key, want, frac] of cases) {
    const n = P.paneWithout(t, key);
    assert.equal(shape(n), want, key);
    assert.deepEqual(n.frac, frac, key);
  }
  assert.equal(shape(P.paneWithout({ dir: 'h', kids: [lf('1'), lf('2')] }, 'd:1')), '2');
  assert.equal(P.paneWithout(lf('1'), 'd:1'), null);
  assert.deepEqual(P.fracOf({ kids: [1, 2], frac: [1, -1] }), [1, 1], 'a bad weight means equal ones');
  assert.deepEqual(P.fracOf({ kids: [1, 2], frac: [1] }), [1, 1]);
});

test('a session leaving the panes: tabs close, rekey to their first pane, active tab moves', () => {
  const s = {
    TABS: ['d:1', 'd:5', 'd:@rd'],
    PANES: { 'd:1': { dir: 'h', kids: [lf('1'), lf('2')] } },
    PANEACT: { 'd:1': 'd:1', 'd:5': 'd:5' },
    tab: 'd:5',
  };
  // The tab's own session goes: the tab takes its remaining pane's key.
  let r = P.paneDropSid(s, 'd', '1');
  assert.deepEqual(r.TABS, ['d:2', 'd:5', 'd:@rd']);
  assert.equal(shape(r.PANES['d:2']), '2');
  assert.equal(r.PANES['d:1'], undefined);
  assert.equal(r.tab, 'd:5');
  // The active tab's only session goes: it closes and the one before becomes active.
  r = P.paneDropSid(s, 'd', '5');
  assert.deepEqual(r.TABS, ['d:1', 'd:@rd']);
  assert.equal(r.tab, 'd:1');
  assert.equal(r.PANEACT['d:5'], undefined);
  // A rekey never takes a key another tab holds.
  const k = P.tabRekeyAll({ TABS: ['d:1', 'd:2'], PANES: { 'd:1': lf('2') }, PANEACT: {}, tab: 'd:1' });
  assert.deepEqual(k.TABS, ['d:1', 'd:2']);
});

test('pane addresses and the active pane', () => {
  const PANES = { 'd:1': { dir: 'v', kids: [lf('1'), lf('2')] } };
  const TABS = ['d:1', 'e:7'];
  assert.equal(P.paneAddr(PANES, TABS, 'd:2'), '[1:2]');
  assert.equal(P.paneAddr(PANES, TABS, 'e:7'), '[2]');
  assert.equal(P.paneAddr(PANES, TABS, 'x:1'), '');
  assert.equal(P.activePane(PANES, { 'd:1': 'd:2' }, 'd:1'), 'd:2');
  assert.equal(P.activePane(PANES, { 'd:1': 'd:9' }, 'd:1'), 'd:1', 'a stale active key falls back to the first leaf');
  assert.deepEqual(P.leafOfKey('dev-a:s:1'), { dev: 'dev-a', sid: 's:1' });
});

test('split keys by physical code, or by character without one', () => {
  const cs = { ctrlKey: true, shiftKey: true };
  const cases = [
    [{ ...cs, code: 'Equal', key: '+' }, 'h'],
    [{ ...cs, code: 'NumpadAdd', key: '+' }, 'h'],
    [{ ...cs, code: 'Minus', key: '_' }, 'v'],
    [{ ...cs, code: 'NumpadSubtract', key: '-' }, 'v'],
    [{ ...cs, code: 'Digit0', key: '=' }, ''],
    [{ ...cs, code: '', key: '_' }, 'v'],
    [{ ...cs, code: '', key: '=' }, 'h'],
    [{ ctrlKey: true, code: 'Equal', key: '=' }, ''],
  ];
  for (const [e, want] of cases) assert.equal(P.splitDir(e), want, JSON.stringify(e));
});

test('key routing in the terminal', () => {
  const k = (key, o = {}) => ({ key, code: o.code || '', ctrlKey: !!o.c, altKey: !!o.a, shiftKey: !!o.s, metaKey: !!o.m, ...o.e });
  const cases = [
    // [what, event, context, want]
    ['composing', k('a', { e: { isComposing: true } }), {}, { act: 'ime' }],
    ['key code 229', k('Unidentified', { e: { keyCode: 229 } }), {}, { act: 'ime' }],
    ['lone modifier', k('Shift', { s: true }), {}, { act: 'ime' }],
    ['Windows key held', k('r', { m: true }), {}, { act: 'ime' }],
    ['F1 opens help', k('F1'), {}, { act: 'help' }],
    ['Shift+F1 sends F1', k('F1', { s: true }), {}, { act: 'send', key: { k: 'F1', c: false, a: false, s: false } }],
    ['Ctrl+C in a shell interrupts', k('c', { c: true, code: 'KeyC' }), { sel: true },
      { act: 'send', key: { k: 'c', c: true, a: false, s: false } }],
    ['Ctrl+Shift+C copies', k('C', { c: true, s: true, code: 'KeyC' }), { sel: true }, { act: 'copy' }],
    ['Ctrl+Shift+C without a selection leaves the clipboard', k('C', { c: true, s: true, code: 'KeyC' }), {}, { act: 'swallow' }],
    ['Ctrl+C in a full-screen program copies', k('c', { c: true, code: 'KeyC' }), { full: true, sel: true }, { act: 'copy' }],
    ['other Ctrl+Shift keys are swallowed', k('X', { c: true, s: true, code: 'KeyX' }), {}, { act: 'swallow' }],
    ['Ctrl+Shift+Tab passes', k('Tab', { c: true, s: true, code: 'Tab' }), {},
      { act: 'send', key: { k: 'Tab', c: true, a: false, s: true } }],
    ['Ctrl+V is the paste event', k('v', { c: true, code: 'KeyV' }), {}, { act: 'paste' }],
    ['Shift+PageUp pans a full-screen program', k('PageUp', { s: true }), { full: true }, { act: 'pan', up: true }],
    ['Shift+PageDown scrolls a shell', k('PageDown', { s: true }), {}, { act: 'page', up: false }],
    ['PageUp offered to the big board', k('PageUp'), { big: true }, { act: 'big', up: true }],
    ['plain PageUp otherwise sent', k('PageUp'), {}, { act: 'send', key: { k: 'PageUp', c: false, a: false, s: false } }],
    ['Alt+x sent with its flag', k('x', { a: true, code: 'KeyX' }), {}, { act: 'send', key: { k: 'x', c: false, a: true, s: false } }],
    ['Enter', k('Enter'), {}, { act: 'send', key: { k: 'Enter', c: false, a: false, s: false } }],
  ];
  for (const [what, e, c, want] of cases) assert.deepEqual(P.termKey(e, c), want, what);
});

test('moving between panes goes by the screen, resizing keeps minimums and the weight sum', () => {
  // A: left half; B: top right; C: bottom right; D: a strip below all of them.
  const rects = {
    A: { x: 0, y: 0, w: 400, h: 300 }, B: { x: 401, y: 0, w: 399, h: 149 },
    C: { x: 401, y: 150, w: 399, h: 150 }, D: { x: 0, y: 301, w: 800, h: 100 },
  };
  const cases = [
    ['A', 'Right', 'B'], ['C', 'Left', 'A'], ['C', 'Up', 'B'], ['B', 'Down', 'C'], ['A', 'Down', 'D'],
    ['D', 'Up', 'A'], ['A', 'Left', ''], ['B', 'Right', ''], ['X', 'Up', ''],
  ];
  for (const [from, dir, want] of cases) assert.equal(P.paneNeighbour(rects, from, dir), want, from + ' ' + dir);
  assert.deepEqual(P.paneResize([1, 1, 2], 0, 300, 300, 60, 50), [1.2, 0.8, 2]);
  assert.deepEqual(P.paneResize([1, 1], 0, 300, 300, 1000, 50), [2 * 550 / 600, 2 - 2 * 550 / 600], 'the other keeps its minimum');
  assert.equal(P.paneResize([1, 1], 0, 40, 40, 10, 50), null, 'too small together: nothing moves');
});
