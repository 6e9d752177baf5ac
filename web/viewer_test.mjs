// The viewer's pure rules under node --test: kinds and ceilings, Markdown link resolution on
// either kind of device, zoom bounds and the kept point, stepping, and a header that escapes
// what a device named.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  VIEW_MAX, baseName, hasScheme, joinPath, mdResolve, stepFrom, viewerHTML, viewerKindOf,
  viewerTakes, zoomBy, zoomScroll,
} from './viewer.js';

test('kinds follow the extension in any case and the app window\'s ceilings', () => {
  const cases = [
    ['PHOTO.JPG', 'image'], ['a.Svg', 'image'], ['notes.md', 'text'], ['C:\\x\\run.LOG', 'text'],
    ['Makefile', null], ['b.tar.gz', null], ['dir.md/file', null], ['C:\\dir.png\\noext', null],
  ];
  for (const [name, kind] of cases) assert.equal(viewerKindOf(name), kind, name);
  assert.deepEqual(VIEW_MAX, { image: 25165824, text: 2097152 });
  assert.equal(viewerTakes('a.png', 25165824), true);
  assert.equal(viewerTakes('a.png', 25165825), false);
  assert.equal(viewerTakes('big.log', 3 * 1048576), false);
  assert.equal(viewerTakes('a.zip', 1), false);
});

test('links resolve against the current file\'s folder in that device\'s form', () => {
  const cases = [
    ['/home/me/docs/a.md', '../b.md', '/home/me/b.md'],
    ['/home/me/docs/a.md', './sub/c.md#part', '/home/me/docs/sub/c.md'],
    ['/home/me/docs/a.md', 'my%20notes.md', '/home/me/docs/my notes.md'],
    ['/a.md', '../../../etc/x.md', '/etc/x.md'],
    ['C:\\Users\\me\\a.md', '..\\b.md', 'C:\\Users\\b.md'],
    ['C:\\Users\\me\\a.md', '../../../../x.md', 'C:\\x.md'],
    ['C:\\a.md', 'sub//d.md', 'C:\\sub\\d.md'],
    ['/d/a.md', '100%.md', '/d/100%.md'],
  ];
  for (const [cur, link, want] of cases) assert.equal(mdResolve(cur, link), want, `${cur} ${link}`);
  for (const [link, want] of [['https://x', true], ['javascript:alert(1)', true], ['mailto:a', true],
    ['C:\\x.md', true], ['../x.md', false], ['#top', false]]) {
    assert.equal(hasScheme(link), want, link);
  }
  assert.equal(baseName('C:\\d\\e.txt'), 'e.txt');
  assert.equal(joinPath('C:\\d', 'e.txt'), 'C:\\d\\e.txt');
  assert.equal(joinPath('/', 'e.txt'), '/e.txt');
});

test('zoom stays between fit and eight times it and keeps the point in place', () => {
  assert.equal(zoomBy(1, 0.8), 1);
  assert.equal(zoomBy(1, 1.25), 1.25);
  assert.equal(zoomBy(7.5, 1.25), 8);
  let z = 1;
  for (let i = 0; i < 20; i++) z = zoomBy(z, 1.25);
  assert.equal(z, 8);
  // A point 100 px into the box, scrolled 50: it stood at image x 150 and must stand there again.
  const s = zoomScroll(50, 100, 1, 2);
  assert.equal((s + 100) / 2, 150);
});

test('stepping skips folders and other kinds and stops at the ends', () => {
  const entries = [
    { name: 'sub', dir: true }, { name: 'a.png' }, { name: 'notes.zip' }, { name: 'b.md' },
    { name: 'c.JPG' }, { name: 'x.png', dir: true },
  ];
  assert.equal(stepFrom(entries, 'a.png', 1).name, 'b.md');
  assert.equal(stepFrom(entries, 'b.md', 1).name, 'c.JPG');
  assert.equal(stepFrom(entries, 'c.JPG', 1), null);
  assert.equal(stepFrom(entries, 'a.png', -1), null);
  assert.equal(stepFrom(entries, 'gone.png', 1), null);
});

test('the header escapes names and shows steps only from a pane without followed links', () => {
  const item = { kind: 'text', name: '<img src=x onerror=alert(1)>.md', side: 'L', hist: [] };
  const h = viewerHTML(item, { pos: 1, count: 3 });
  assert.ok(!h.includes('<img'), h);
  assert.ok(h.includes('&lt;img'), h);
  assert.ok(h.includes('텍스트') && h.includes('원문 (Ctrl+U)') && h.includes('닫기 (Esc)'));
  assert.match(h, /class="vprev dim">‹/);
  assert.match(h, /1 \/ 3/);
  assert.match(h, /class="vnext">›/);
  const followed = viewerHTML({ ...item, hist: [{ name: 'first.md', path: '/first.md' }] }, { pos: 1, count: 3 });
  assert.ok(followed.includes('← first.md'));
  assert.ok(!followed.includes('vprev'));
  assert.ok(!viewerHTML({ kind: 'image', name: 'a.png' }, null).includes('원문'));
});
