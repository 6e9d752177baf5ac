// The shared page parts' pure functions as tables: escaping, sizes, times, menu placement.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { E, A, human, szUnit, szOf, kfmt, ago, dateText, num, menuPlace, devPickItems } from '../../../web/parts.js';

const GiB = 1024 ** 3;
const TiB = 1024 ** 4;

test('escaping', () => {
  for (const [v, text, attr] of [
    [null, '', ''],
    [undefined, '', ''],
    [0, '0', '0'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;', '&lt;img src=x onerror=alert(1)&gt;'],
    ['a & "b" \'c\'', 'a &amp; "b" \'c\'', 'a &amp; &quot;b&quot; \'c\''],
    ['&amp;', '&amp;amp;', '&amp;amp;'],
  ]) {
    assert.equal(E(v), text, String(v));
    assert.equal(A(v), attr, String(v));
  }
});

test('sizes', () => {
  for (const [fn, args, want] of [
    [human, [0], '0 B'],
    [human, [1023], '1023 B'],
    [human, [1024], '1.0 KB'],
    [human, [1536], '1.5 KB'],
    [human, [102400], '100 KB'],
    [human, [1024 * 1024 * 99.5], '99.5 MB'],
    [human, [1024 ** 6 * 3], '3072 PB'],
    [szUnit, [380 * GiB], '380G'],
    [szUnit, [TiB], '1.0T'],
    [szUnit, [512 * 1024 * 1024], '512M'],
    [szOf, [380 * GiB, TiB], '380G/1.0T'],
    [szOf, [5, 0], ''],
    [szOf, [5, undefined], ''],
    [kfmt, [1024 * 1024], '1.0 M'],
    [kfmt, [1024 * 1023], '1023 k'],
    [kfmt, [1500], '1 k'],
    [num, [1234567], '1,234,567'],
    [num, [999], '999'],
    [num, [-1000], '-1,000'],
  ]) {
    assert.equal(fn(...args), want, `${fn.name}(${args})`);
  }
});

test('times', () => {
  const now = 1_000_000_000_000;
  for (const [back, want] of [
    [0, '방금'], [59_999, '방금'], [60_000, '1분'], [3_599_000, '59분'], [3_600_000, '1시간'],
    [86_399_000, '23시간'], [86_400_000, '1일'], [10 * 86_400_000, '10일'],
  ]) {
    assert.equal(ago(now - back, now), want, String(back));
  }
  assert.equal(dateText(0), '');
  const d = new Date(2026, 0, 2, 3, 4, 5);
  assert.equal(dateText(d.getTime() / 1000), '2026-01-02 03:04');
});

test('menu placement', () => {
  const W = 800;
  const H = 600;
  for (const [name, args, want] of [
    ['fits', [100, 100, 200, 150, W, H], { left: 100, top: 100, maxHeight: null }],
    ['crosses the right edge: left of the point', [700, 100, 200, 150, W, H], { left: 500, top: 100, maxHeight: null }],
    ['anchored: to the right margin', [700, 100, 200, 150, W, H, true], { left: 594, top: 100, maxHeight: null }],
    ['never left of the margin', [150, 100, 300, 150, 320, H], { left: 6, top: 100, maxHeight: null }],
    ['10 px from the bottom: above the point', [100, H - 10, 200, 150, W, H], { left: 100, top: H - 160, maxHeight: null }],
    ['no room above: pushed up to the margin', [100, 100, 200, 550, W, H], { left: 100, top: H - 6 - 550, maxHeight: null }],
    ['taller than the window: from the top, scrolling', [100, 300, 200, 700, W, H], { left: 100, top: 6, maxHeight: H - 12 }],
  ]) {
    assert.deepEqual(menuPlace(...args), want, name);
  }
});

test('device picker items', () => {
  const devs = [
    { id: 'local', name: '이 PC', local: true, online: true, can: { files: true } },
    { id: 'a', name: '<b>nas</b>', online: false, can: { files: true } },
    { id: 'b', name: 'phone', online: true, can: { files: false } },
    { id: 'c', name: 'pc', online: true, can: { files: true } },
  ];
  const picked = [];
  const items = devPickItems('c', (id) => picked.push(id), devs, () => '<i></i>', (d) => 'w:' + d.id);
  assert.deepEqual(items.map((i) => [i.key, i.off]), [['w:local', false], ['w:a', true], ['w:c', false]]);
  assert.ok(items[1].html.includes('&lt;b&gt;nas&lt;/b&gt;'));
  assert.ok(items[2].html.includes('class="cur"'));
  items[2].run();
  assert.deepEqual(picked, ['c']);
});
