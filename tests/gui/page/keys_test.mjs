// The keyboard table: which action a key names where the page stands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyAction, cycleOrder, cycleNext } from '../../../web/keys.js';
import { flavourOf } from '../../../web/state.js';

const key = (chord) => {
  const parts = chord.split('+');
  const k = parts.pop();
  const e = { ctrlKey: parts.includes('Ctrl'), shiftKey: parts.includes('Shift'), altKey: parts.includes('Alt'), metaKey: false };
  if (/^[A-Z]$/.test(k)) return { ...e, key: e.shiftKey ? k : k.toLowerCase(), code: 'Key' + k };
  if (/^[0-9]$/.test(k)) return { ...e, key: k, code: 'Digit' + k };
  const named = { Space: ' ', Equal: '=', Minus: '-' };
  return { ...e, key: named[k] || k, code: k === 'Space' ? 'Space' : k };
};
const where = (over) => ({ flavour: flavourOf('c'), mode: 'files', focus: 'tree', tabs: 0, pathInput: false, search: false,
  xferShown: false, marks: false, ink: false, row: 'dev', ...over });

test('the keyboard table', () => {
  for (const [chord, at, want] of [
    ['Down', {}, { act: 'treeStep', by: 1 }],
    ['Up', {}, { act: 'treeStep', by: -1 }],
    ['Space', {}, { act: 'devConn' }],
    ['Space', { row: 'dir' }, { act: 'pass' }],
    ['Shift+F6', {}, { act: 'rename' }],
    ['Shift+F6', { row: 'dir' }, { act: 'pass' }],
    ['Enter', {}, { act: 'enter' }],
    ['Ctrl+Enter', {}, { act: 'devMenu' }],
    ['Ctrl+Enter', { row: 'dir' }, { act: 'enterRight' }],
    ['Ctrl+Shift+Enter', {}, { act: 'devDrop' }],
    ['Shift+Enter', {}, { act: 'none' }],
    ['Tab', {}, { act: 'modeSwitch' }],
    ['Tab', { flavour: flavourOf('f') }, { act: 'focusBack' }],
    ['Alt+Q', {}, { act: 'searchLetter', letter: 'q' }],
    ['Alt+Q', { focus: 'L' }, { act: 'searchLetter', letter: 'q' }],
    ['Alt+Q', { focus: 'cmd' }, { act: 'swallow' }],
    ['Alt+Q', { mode: 'sess', focus: 'term' }, { act: 'pass' }],
    ['Ctrl+S', {}, { act: 'searchEmpty' }],
    ['Ctrl+0', { focus: 'L' }, { act: 'focusTree' }],
    ['Ctrl+1', {}, { act: 'focusPanel', side: 'L' }],
    ['Ctrl+2', {}, { act: 'focusPanel', side: 'R' }],
    ['Ctrl+2', { flavour: flavourOf('v') }, { act: 'pass' }],
    ['Ctrl+3', { mode: 'sess' }, { act: 'tabGo', n: 3 }],
    ['Ctrl+Shift+2', {}, { act: 'panelView', view: 'grid' }],
    ['Ctrl+Tab', {}, { act: 'cycle', back: false }],
    ['Ctrl+Shift+Tab', {}, { act: 'cycle', back: true }],
    ['Ctrl+Shift+M', {}, { act: 'modeSwitch' }],
    ['Ctrl+Shift+M', { flavour: flavourOf('v') }, { act: 'pass' }],
    ['Ctrl+Shift+T', { mode: 'sess' }, { act: 'sessNew' }],
    ['Ctrl+Shift+Equal', { mode: 'sess', focus: 'term' }, { act: 'splitH' }],
    ['Ctrl+Shift+NumpadAdd', { mode: 'sess', focus: 'term' }, { act: 'splitH' }],
    ['Ctrl+Shift+NumpadSubtract', { mode: 'sess', focus: 'term' }, { act: 'splitV' }],
    ['Ctrl+Shift+Minus', { mode: 'sess', focus: 'term' }, { act: 'splitV' }],
    ['Ctrl+Shift+Equal', { mode: 'files', focus: 'L' }, { act: 'pass' }],
    ['Ctrl+Shift+T', {}, { act: 'pass' }],
    ['Alt+ArrowLeft', { mode: 'sess', focus: 'term' }, { act: 'paneMove', dir: 'Left' }],
    ['Alt+Shift+ArrowUp', { mode: 'sess', focus: 'term' }, { act: 'paneGrow', dir: 'Up' }],
    ['Alt+ArrowLeft', { flavour: flavourOf('v'), focus: 'L' }, { act: 'back' }],
    ['Alt+ArrowUp', { flavour: flavourOf('v'), focus: 'L' }, { act: 'up' }],
    ['Ctrl+Shift+B', { mode: 'sess', focus: 'term' }, { act: 'fold' }],
    ['Ctrl+Shift+N', {}, { act: 'newWindow' }],
    ['Ctrl+Shift+N', { flavour: flavourOf('v'), focus: 'L' }, { act: 'pass' }],
    ['Escape', { xferShown: true, focus: 'L' }, { act: 'xferStop' }],
    ['Escape', { marks: true, focus: 'L' }, { act: 'marksClear' }],
    ['Escape', { marks: true, focus: 'tree' }, { act: 'pass' }],
    ['Escape', { mode: 'sess', ink: true }, { act: 'inkOff' }],
    ['F1', {}, { act: 'help' }],
    ['F1', { mode: 'sess', focus: 'term' }, { act: 'pass' }],
    ['Down', { search: true }, { act: 'search', key: 'ArrowDown' }],
    ['X', { search: true }, { act: 'search', key: 'x' }],
    ['Escape', { search: true }, { act: 'search', key: 'Escape' }],
    ['Enter', { pathInput: true }, { act: 'none', pass: true }],
    ['Down', { focus: 'L' }, { act: 'pass' }],
  ]) {
    const e = key(chord.replace('Down', 'ArrowDown').replace('Up', 'ArrowUp').replace('ArrowArrow', 'Arrow'));
    assert.deepEqual(keyAction(e, where(at)), want, `${chord} ${JSON.stringify(at)}`);
  }
});

test('Ctrl+Tab cycles', () => {
  const c = flavourOf('c');
  const v = flavourOf('v');
  assert.deepEqual(cycleOrder('files', v, []), ['tree', 'L']);
  assert.deepEqual(cycleOrder('files', c, []), ['tree', 'L', 'R']);
  assert.deepEqual(cycleOrder('sess', c, ['a:1', 'b:2']), ['tree', 'tab:a:1', 'tab:b:2']);
  for (const [order, at, back, want] of [
    [['tree', 'L'], 'tree', false, 'L'], [['tree', 'L'], 'L', false, 'tree'], [['tree', 'L'], 'tree', true, 'L'],
    [['tree', 'L', 'R'], 'R', false, 'tree'], [['tree', 'L', 'R'], 'cmd', false, 'tree'],
  ]) {
    assert.equal(cycleNext(order, at, back), want, `${order} ${at} ${back}`);
  }
});

test('the shortcut help lists the running flavour', async () => {
  const { helpSections } = await import('../../../web/help.js');
  const cols = (prod) => helpSections(flavourOf(prod)).map((s) => s.title + ':' + s.column).join(' ');
  assert.equal(cols('c'), '어디서나:0 트리:1 파일:1 세션:0 보기 창:0');
  assert.equal(cols('f'), '어디서나:0 트리:0 파일:1 보기 창:0');
  const keysOf = (prod) => helpSections(flavourOf(prod)).flatMap((s) => s.rows.map((r) => r[0]));
  assert.ok(keysOf('c').includes('Ctrl+Shift+M'));
  assert.ok(!keysOf('v').includes('Ctrl+Shift+M'));
  assert.ok(keysOf('v').includes('Alt+← / → / ↑'));
  assert.ok(!keysOf('v').includes('Ctrl+1 / Ctrl+2'));
});
