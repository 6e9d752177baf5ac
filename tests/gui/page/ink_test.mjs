// The ink tools' pure rules as tables: the eraser's hit test, the transitions from a given state,
// the buttons' states and the bar's markup, and when a dragged rectangle counts as a choice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  INK_TRANS, inkState, inkHits, inkWouldErase, inkOn, inkHot, inkDead, inkMarks, inkRect,
  inkClipChosen, inkToolsHTML,
} from '../../../web/ink.js';

const line = (...pts) => ({ pts });

test('the eraser hits a stroke within 8 pixels of any of its segments', () => {
  const h = line([0, 0], [100, 0], [100, 100]);
  for (const [stroke, x, y, want, why] of [
    [h, 50, 8, true, 'on the first segment, just at the radius'],
    [h, 50, 8.01, false, 'just beyond the radius'],
    [h, 50, -3, true, 'above the segment'],
    [h, -8, 0, true, 'past the start: the projection clamps to the end point'],
    [h, -6, -6, false, 'diagonally past the start: distance 8.49'],
    [h, 108, 50, true, 'on the second segment'],
    [h, 60, 40, false, 'inside the corner, far from both'],
    [h, 106, -6, false, 'outside the corner: 8.49 from its point'],
    [line([5, 5], [5, 5]), 5, 12, true, 'a zero-length segment uses its point'],
    [line([5, 5], [5, 5]), 5, 14, false, 'and its distance'],
    [line([5, 5]), 5, 5, false, 'a single point has no segment'],
    [line(), 0, 0, false, 'no points'],
  ]) {
    assert.equal(inkHits(stroke, x, y), want, why);
  }
});

// A main page's state with the given tool, face and strokes per face.
function main(tool, face, strokes = {}, marks = 0) {
  return { ...inkState(true), tool, face, strokes: structuredClone(strokes), marks };
}
function page(tool, face, strokes = {}) {
  return { ...inkState(), tool, face, strokes: structuredClone(strokes) };
}

const A1 = line([0, 0], [20, 0]);
const B1 = line([0, 50], [20, 50]);

test('transitions', () => {
  for (const [why, st, name, arg, want] of [
    ['a tool turns on', main(null, null), 'inkTool', { tool: 'pen', face: 'viewer' },
      { tool: 'pen', face: 'viewer' }],
    ['the same tool again turns it off', main('pen', 'viewer'), 'inkTool',
      { tool: 'pen', face: 'viewer' }, { tool: null, face: null }],
    ['a tool pressed on another face moves there', main('pen', 'viewer'), 'inkTool',
      { tool: 'pen', face: 'screen' }, { tool: 'pen', face: 'screen' }],
    ['the eraser is dead on a face without marks', main('pen', 'viewer'), 'inkTool',
      { tool: 'eraser', face: 'viewer' }, { tool: 'pen', face: 'viewer' }],
    ['the eraser works on the screen while the overlay reports marks',
      main(null, null, {}, 2), 'inkTool', { tool: 'eraser', face: 'screen' },
      { tool: 'eraser', face: 'screen' }],
    ['a stroke is appended', main('pen', 'viewer', { viewer: [A1] }), 'inkStroke',
      { face: 'viewer', stroke: B1 }, { tool: 'pen', strokes: { viewer: [A1, B1] } }],
    ['erasing removes every stroke hit and keeps the tool while marks remain',
      main('eraser', 'viewer', { viewer: [A1, B1] }), 'inkErase', { face: 'viewer', x: 10, y: 3 },
      { tool: 'eraser', strokes: { viewer: [B1] } }],
    ['erasing the last stroke turns the eraser off', main('eraser', 'viewer', { viewer: [A1] }),
      'inkErase', { face: 'viewer', x: 10, y: 3 }, { tool: null, face: null, strokes: { viewer: [] } }],
    ['the overlay page erases its last screen stroke', page('eraser', 'screen', { screen: [A1] }),
      'inkErase', { face: 'screen', x: 0, y: 0 }, { tool: null, strokes: { screen: [] } }],
    ['clearing drops the face only and turns the tool off',
      main('pen', 'viewer', { viewer: [A1], other: [B1] }), 'inkClear', { face: 'viewer' },
      { tool: null, strokes: { viewer: [], other: [B1] } }],
    ['clearing the screen zeroes the reported marks', main('pen', 'screen', {}, 3), 'inkClear',
      { face: 'screen' }, { tool: null, marks: 0 }],
    ['a count of 0 turns the screen eraser off', main('eraser', 'screen', {}, 2), 'inkMarks',
      { n: 0 }, { tool: null, face: null, marks: 0 }],
    ['a count of 0 leaves the pen on', main('pen', 'screen', {}, 2), 'inkMarks', { n: '0' },
      { tool: 'pen', marks: 0 }],
    ['a count of 0 leaves the viewer eraser on', main('eraser', 'viewer', { viewer: [A1] }, 2),
      'inkMarks', { n: 0 }, { tool: 'eraser', face: 'viewer' }],
    ['a count is taken as an integer', main(null, null), 'inkMarks', { n: '4.7' }, { marks: 4 }],
    ['a choice is remembered with its face and turns select off', main('select', 'viewer'),
      'inkClip', { face: 'viewer', rect: { x: 1, y: 2, w: 30, h: 40 } },
      { tool: null, clip: { face: 'viewer', x: 1, y: 2, w: 30, h: 40 } }],
  ]) {
    INK_TRANS[name](st, arg);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(st[k], v, `${why}: ${k}`);
  }
});

test('the overlay page counts its own strokes, not a stale count', () => {
  const st = page('eraser', 'screen', { screen: [A1] });
  INK_TRANS.inkErase(st, { face: 'screen', x: 0, y: 0 });
  assert.equal('marks' in st, false);
  INK_TRANS.inkStroke(st, { face: 'screen', stroke: B1 });
  assert.equal(inkMarks(st, 'screen'), 1);
  assert.equal(inkDead(st, 'screen', 'eraser'), false);
});

test('button states', () => {
  const empty = main('pen', 'viewer');
  const full = main('select', 'viewer', { viewer: [A1] });
  for (const [st, tool, on, hot, dead] of [
    [empty, 'pen', true, false, false],
    [empty, 'eraser', false, false, true],
    [empty, 'clear', false, false, true],
    [full, 'select', true, false, false],
    [full, 'clear', false, true, false],
    [full, 'eraser', false, false, false],
    [{ ...full, tool: 'clear' }, 'clear', false, true, false],
    [{ ...full, tool: 'paste' }, 'paste', false, false, false],
  ]) {
    const why = `${st.tool} ${tool}`;
    assert.equal(inkOn(st, 'viewer', tool), on, why + ' on');
    assert.equal(inkHot(st, 'viewer', tool), hot, why + ' hot');
    assert.equal(inkDead(st, 'viewer', tool), dead, why + ' dead');
  }
  assert.equal(inkOn(empty, 'screen', 'pen'), false, 'on only for its face');
});

test('the tool bar markup', () => {
  const html = inkToolsHTML(main('pen', 'screen', {}, 1), 'screen');
  const buttons = [...html.matchAll(/<button class="([^"]*)" data-tool="(\w+)" data-face="screen" title="([^"]*)">/g)]
    .map((m) => [m[2], m[1], m[3]]);
  assert.deepEqual(buttons, [
    ['pen', 'key tool on', '연필'],
    ['eraser', 'key tool', '지우개'],
    ['clear', 'key tool hot', '전부 지우기'],
    ['select', 'key tool', '선택'],
    ['paste', 'key tool', '붙여넣기'],
  ]);
  assert.match(inkToolsHTML(main(null, null), 'x"><b', ['pen']), /data-face="x&quot;&gt;&lt;b"/);
});

test('a dragged rectangle is a choice from 4 by 4 pixels', () => {
  for (const [a, b, rect, chosen] of [
    [[10, 10], [13, 20], { x: 10, y: 10, w: 3, h: 10 }, false],
    [[10, 10], [14, 14], { x: 10, y: 10, w: 4, h: 4 }, true],
    [[50, 40], [10, 30], { x: 10, y: 30, w: 40, h: 10 }, true],
    [[5, 5], [5, 5], { x: 5, y: 5, w: 0, h: 0 }, false],
  ]) {
    assert.deepEqual(inkRect(a, b), rect);
    assert.equal(inkClipChosen(rect), chosen, JSON.stringify(rect));
  }
});

test('the eraser would erase only over a stroke of its face', () => {
  const st = main('eraser', 'viewer', { viewer: [A1], screen: [B1] });
  assert.equal(inkWouldErase(st, 'viewer', 10, 5), true);
  assert.equal(inkWouldErase(st, 'viewer', 10, 50), false);
  assert.equal(inkWouldErase(st, 'nowhere', 10, 5), false);
});
