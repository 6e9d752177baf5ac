// The file panels' rules under node: rows, sorting, stored choices, paths of every device kind,
// going by a typed path, the command line, selection and panel keys, column widths, the
// thumbnail queue on a clock of the test's own, the lost-panel words and the file action texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as P from '../../../web/panels.js';

const entry = (name, o = {}) => ({ name, dir: false, size: 0, mtime: 0, hidden: false, ...o });

test('names split into name and extension; rows carry their columns and facts', () => {
  for (const [name, want] of [
    ['.bashrc', ['.bashrc', '']], ['a.tar.gz', ['a.tar', 'gz']], ['README', ['README', '']],
    ['x.', ['x', '']], ['..x', ['.', 'x']], ['photo.JPG', ['photo', 'JPG']],
  ]) assert.deepEqual(P.splitName(name), want, name);

  const { all, vis } = P.listingRows({
    path: '/home/a',
    entries: [entry('docs', { dir: true, mtime: 1 }), entry('big.iso', { size: 1234567, mtime: 2 }),
      entry('.hidden', { hidden: true, size: 5 })],
  }, 'linux');
  assert.equal(all.length, 4);
  assert.deepEqual(vis.map((r) => r.nm), ['..', 'docs', 'big.iso']);
  assert.deepEqual(all[0].slice(0, 4), ['dir', '[..]', '', '<DIR>']);
  assert.equal(all[0][4], '');
  assert.deepEqual(all[1].slice(0, 4), ['dir', '[docs]', '', '<DIR>']);
  assert.equal(all[1].sz, -1);
  assert.equal(all[1].path, '/home/a/docs');
  assert.deepEqual(all[2].slice(0, 4), ['', 'big', 'iso', '1,234,567']);
  assert.match(all[2][4], /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.equal(all[3].hid, true);
  // A Windows folder joins with a backslash, a root without doubling it.
  assert.equal(P.listingRows({ path: 'c:\\', entries: [entry('x')] }, 'windows').all[1].path, 'c:\\x');
  assert.equal(P.listingRows({ path: '/', entries: [entry('etc', { dir: true })] }, 'linux').all[1].path, '/etc');
});

test('sorting keeps the parent first and folders before files in every key and direction', () => {
  const rows = P.listingRows({
    path: '/d',
    entries: [
      entry('b.txt', { size: 300, mtime: 30 }), entry('A.md', { size: 20, mtime: 10 }),
      entry('c.TXT', { size: 300, mtime: 20 }), entry('Zed', { dir: true, mtime: 5 }),
      entry('alpha', { dir: true, mtime: 50 }), entry('noext', { size: 1000, mtime: 40 }),
    ],
  }, 'linux').all;
  const order = (key, dir) => P.sortRows(rows, { key, dir }).map((r) => r.nm);
  for (const [key, dir, want] of [
    ['name', 1, ['..', 'alpha', 'Zed', 'A.md', 'b.txt', 'c.TXT', 'noext']],
    ['name', -1, ['..', 'Zed', 'alpha', 'noext', 'c.TXT', 'b.txt', 'A.md']],
    ['ext', 1, ['..', 'alpha', 'Zed', 'noext', 'A.md', 'b.txt', 'c.TXT']],
    // Ties (b and c, both 300 bytes) fall to the name ascending whatever the direction.
    ['size', -1, ['..', 'alpha', 'Zed', 'noext', 'b.txt', 'c.TXT', 'A.md']],
    ['size', 1, ['..', 'alpha', 'Zed', 'A.md', 'b.txt', 'c.TXT', 'noext']],
    ['date', 1, ['..', 'Zed', 'alpha', 'A.md', 'c.TXT', 'b.txt', 'noext']],
    ['date', -1, ['..', 'alpha', 'Zed', 'noext', 'b.txt', 'c.TXT', 'A.md']],
    ['bogus', 1, ['..', 'alpha', 'Zed', 'A.md', 'b.txt', 'c.TXT', 'noext']],
  ]) assert.deepEqual(order(key, dir), want, key + ' ' + dir);
  // A folder whose size was computed sorts among folders by it.
  const withSize = rows.map((r) => r);
  withSize.find((r) => r.nm === 'Zed').sz = 10;
  withSize.find((r) => r.nm === 'alpha').sz = 5;
  assert.deepEqual(P.sortRows(withSize, { key: 'size', dir: -1 }).slice(0, 3).map((r) => r.nm), ['..', 'Zed', 'alpha']);
  assert.deepEqual(P.sortBy({ key: 'size', dir: 1 }, 'size'), { key: 'size', dir: -1 });
  assert.deepEqual(P.sortBy({ key: 'size', dir: -1 }, 'date'), { key: 'date', dir: 1 });
});

test('stored sorts and views count only when well formed', () => {
  const nameUp = { key: 'name', dir: 1 };
  for (const [text, L, R] of [
    ['{"L":{"key":"size","dir":-1},"R":{"key":"date","dir":1}}', { key: 'size', dir: -1 }, { key: 'date', dir: 1 }],
    ['{"L":{"key":"size","dir":2},"R":{"key":"colour","dir":1}}', nameUp, nameUp],
    ['not json', nameUp, nameUp], ['[1,2]', nameUp, nameUp], [null, nameUp, nameUp],
  ]) assert.deepEqual(P.readSorts(text), { L, R }, String(text));
  for (const [text, want] of [
    ['{"L":"grid","R":"rows"}', { L: 'grid', R: 'rows' }],
    ['{"L":"tiles","R":"list"}', { L: 'list', R: 'list' }],
    ['{"L":"__proto__"}', { L: 'list', R: 'list' }], ['', { L: 'list', R: 'list' }],
  ]) assert.deepEqual(P.readViews(text), want, text);
});

test('the summary counts marked and all bytes, files and folders, never the parent row', () => {
  const rows = P.listingRows({
    path: '/d',
    entries: [entry('a', { size: 2048 }), entry('b', { size: 3 * 1048576 }), entry('dir1', { dir: true }),
      entry('dir2', { dir: true })],
  }, 'linux').all;
  rows.find((r) => r.nm === 'dir1').sz = 1048576;
  assert.equal(P.summary(rows, new Set()), '0 k / 3.0 M in 0 / 2 file(s), 0 / 2 dir(s)');
  assert.equal(P.summary(rows, new Set(['a', 'dir1', 'dir2', '..'])), '1.0 M / 3.0 M in 1 / 2 file(s), 2 / 2 dir(s)');
  assert.equal(P.freeText({ label: 'data', free: 1024, total: 1048576 }), '[data] 1.0 KB / 1.0 MB 남음');
  assert.equal(P.freeText({ label: 'x', free: 5 }), '');
});

test('parents, the top and children on Windows and other devices', () => {
  for (const [path, os, want] of [
    ['c:\\', 'windows', null], ['c:', 'windows', null], ['', 'linux', null], ['\\\\srv\\share', 'windows', null],
    ['c:\\Users', 'windows', { path: 'c:\\', land: 'Users' }],
    ['c:\\Users\\a\\', 'windows', { path: 'c:\\Users', land: 'a' }],
    ['\\\\srv\\share\\x\\y', 'windows', { path: '\\\\srv\\share\\x', land: 'y' }],
    ['\\\\srv\\share\\x', 'windows', { path: '\\\\srv\\share', land: 'x' }],
    ['/home/a', 'linux', { path: '/home', land: 'a' }], ['/home', 'linux', { path: '/', land: 'home' }],
    ['/', 'linux', null],
  ]) assert.deepEqual(P.parentOf(path, os), want, path);
  assert.equal(P.childPath('c:\\Users\\', 'a', 'windows'), 'c:\\Users\\a');
  assert.equal(P.childPath('/srv//', 'x', 'linux'), '/srv/x');
  assert.equal(P.placeText({ local: true }, '/home/a'), '/home/a');
  assert.equal(P.placeText({ local: false, name: 'nas' }, '/srv/data'), '\\\\nas\\srv\\data');
  assert.equal(P.placeText({ local: false, name: 'pc' }, 'd:\\work'), '\\\\pc\\d:\\work');
  assert.ok(P.samePath('C:\\Work\\', 'c:\\work'));
  assert.ok(!P.samePath('/Work', '/work'));
  assert.ok(P.samePath('/work/', '/work'));
});

test('going by path: drives, home, device names and the rest', () => {
  const here = { id: 'local', name: 'desk', os: 'windows', local: true };
  const nas = { id: 'n1', name: 'NAS', os: 'linux' };
  const pc = { id: 'p1', name: 'pc', os: 'windows' };
  const base = {
    act: { dev: here, path: 'c:\\Users' }, other: { dev: here, path: 'd:\\work' },
    devices: [here, nas, pc], home: (id) => ({ local: 'c:\\Users\\me', n1: '/home/me' })[id] || '',
  };
  for (const [text, c, want] of [
    ['d:', base, { dev: here, path: 'd:\\work' }],
    ['cd D:\\', base, { dev: here, path: 'd:\\work' }],
    ['e:', base, { dev: here, path: 'e:\\' }],
    ['d:', { ...base, other: { dev: nas, path: 'd:\\work' } }, { dev: here, path: 'd:\\' }],
    ['~', base, { dev: here, path: 'c:\\Users\\me' }],
    ['~/Documents/x', base, { dev: here, path: 'c:\\Users\\me\\Documents\\x' }],
    ['~/src', { ...base, act: { dev: nas, path: '/' } }, { dev: nas, path: '/home/me/src' }],
    ['\\\\nas', base, { dev: nas, path: '' }],
    ['\\\\nas\\', base, { dev: nas, path: '' }],
    ['\\\\Nas\\srv\\data', base, { dev: nas, path: '/srv/data' }],
    ['\\\\pc\\c:/Users/x', base, { dev: pc, path: 'c:\\Users\\x' }],
    ['\\\\ghost\\x', base, { err: '그런 기기가 없습니다: ghost' }],
    ['/srv/a///', { ...base, act: { dev: nas, path: '/' } }, { dev: nas, path: '/srv/a' }],
    ['/', { ...base, act: { dev: nas, path: '/x' } }, { dev: nas, path: '/' }],
    ['  ../up  ', base, { dev: here, path: '../up' }],
  ]) assert.deepEqual(P.goByPath(text, c), want, text);
});

test('the command line picks the first rule that holds', () => {
  const here = { local: true, name: 'desk' };
  const far = { local: false, name: 'nas' };
  for (const [text, c, want] of [
    ['   ', { sessions: true, dev: here }, { act: 'back' }],
    ['HTTPS://example.com', { sessions: true, dev: here }, { act: 'web', text: 'HTTPS://example.com' }],
    ['cd x', { sessions: true, dev: here }, { act: 'path', text: 'cd x' }],
    ['/etc', { sessions: true, dev: here }, { act: 'path', text: '/etc' }],
    ['~', { sessions: true, dev: here }, { act: 'path', text: '~' }],
    ['..', { sessions: true, dev: here }, { act: 'path', text: '..' }],
    ['./a', { sessions: true, dev: here }, { act: 'path', text: './a' }],
    ['d:', { sessions: true, dev: here }, { act: 'path', text: 'd:' }],
    ['\\\\nas', { sessions: true, dev: here }, { act: 'path', text: '\\\\nas' }],
    ['make test', { sessions: true, dev: here }, { act: 'shell', text: 'make test' }],
    ['make test', { sessions: true, dev: far }, { act: 'say', text: '원격 기기의 셸은 아직 못 엽니다: nas' }],
    ['make test', { sessions: false, dev: here }, { act: 'say', text: '이 제품엔 셸이 없습니다 — 이 칸은 자리 이동과 주소만 받습니다' }],
    ['make test', { sessions: true, dev: null }, { act: 'say', text: '보낼 기기가 없습니다' }],
    ['.profile', { sessions: true, dev: here }, { act: 'shell', text: '.profile' }],
  ]) assert.deepEqual(P.cmdRule(text, c), want, text);
  assert.equal(P.promptText('desk', '/home/a'), 'desk:/home/a>');
  assert.equal(P.promptText('desk', '/a/very/long/path/indeed', 10), 'desk:…th/indeed>');
});

test('selection: moves, Shift marks, toggles, ranges, clicks; the parent row is never marked', () => {
  const names = ['..', 'a', 'b', 'c', 'd', 'e'];
  const pan = (cur, marks = [], anchor = cur) => ({ cur, marks: new Set(marks), anchor });
  const see = (p) => ({ cur: p.cur, anchor: p.anchor, marks: [...p.marks].sort() });
  const cases = [
    ['down one', pan('a'), (p) => P.selMove(p, names, { by: 1 }), { cur: 'b', anchor: 'b', marks: [] }],
    ['up past the top stops', pan('a'), (p) => P.selMove(p, names, { by: -12 }), { cur: '..', anchor: '..', marks: [] }],
    ['end', pan('a'), (p) => P.selMove(p, names, { to: Infinity }), { cur: 'e', anchor: 'e', marks: [] }],
    ['shift down marks cursor to destination', pan('b'), (p) => P.selMove(p, names, { by: 2, shift: true }),
      { cur: 'd', anchor: 'b', marks: ['b', 'c', 'd'] }],
    ['shift up over the parent skips it', pan('b'), (p) => P.selMove(p, names, { by: -5, shift: true }),
      { cur: '..', anchor: 'b', marks: ['a', 'b'] }],
    ['space toggles and anchors', pan('c', [], 'a'), (p) => P.selToggle(p), { cur: 'c', anchor: 'c', marks: ['c'] }],
    ['space again unmarks', pan('c', ['c']), (p) => P.selToggle(p), { cur: 'c', anchor: 'c', marks: [] }],
    ['space on the parent does nothing', pan('..'), (p) => P.selToggle(p), { cur: '..', anchor: '..', marks: [] }],
    ['shift+space: anchor to cursor', pan('e', [], 'b'), (p) => P.selRange(p, names), { cur: 'e', anchor: 'b', marks: ['b', 'c', 'd', 'e'] }],
    ['ctrl+a all but the parent', pan('a'), (p) => P.selAll(p, names), { cur: 'a', anchor: 'a', marks: ['a', 'b', 'c', 'd', 'e'] }],
    ['escape clears', pan('a', ['a', 'b']), (p) => P.selClear(p), { cur: 'a', anchor: 'a', marks: [] }],
    ['plain click anchors', pan('a', ['e']), (p) => P.selClick(p, names, 'c', {}), { cur: 'c', anchor: 'c', marks: ['e'] }],
    ['shift click: anchor to row', pan('d', [], 'b'), (p) => P.selClick(p, names, 'd', { shift: true }),
      { cur: 'd', anchor: 'b', marks: ['b', 'c', 'd'] }],
    ['shift click upward over the parent', pan('b', [], 'b'), (p) => P.selClick(p, names, '..', { shift: true }),
      { cur: '..', anchor: 'b', marks: ['a', 'b'] }],
    ['ctrl click toggles and anchors', pan('a', ['c']), (p) => P.selClick(p, names, 'c', { ctrl: true }),
      { cur: 'c', anchor: 'c', marks: [] }],
    ['ctrl click on the parent marks nothing', pan('a'), (p) => P.selClick(p, names, '..', { ctrl: true }),
      { cur: '..', anchor: 'a', marks: [] }],
  ];
  for (const [what, p, run, want] of cases) {
    run(p);
    assert.deepEqual(see(p), want, what);
  }
  const rows = P.listingRows({ path: '/d', entries: ['a', 'b'].map((n) => entry(n)) }, 'linux').vis;
  assert.deepEqual(P.payload(rows, pan('..')).map((r) => r.path), []);
  assert.deepEqual(P.payload(rows, pan('a')).map((r) => r.path), ['/d/a']);
  assert.deepEqual(P.payload(rows, pan('a', ['b', '..'])).map((r) => r.path), ['/d/b']);
});

test('panel keys in the two-panel and explorer flavours', () => {
  const k = (key, o = {}) => ({ key, code: o.code || '', shiftKey: !!o.shift, ctrlKey: !!o.ctrl, altKey: !!o.alt, metaKey: false });
  const two = { explorer: false, view: 'list' };
  const exp = { explorer: true, view: 'list' };
  const grid = { explorer: false, view: 'grid', perLine: 5 };
  for (const [what, e, c, want] of [
    ['down', k('ArrowDown'), two, { act: 'move', by: 1, shift: false }],
    ['shift up', k('ArrowUp', { shift: true }), two, { act: 'move', by: -1, shift: true }],
    ['grid down is a line', k('ArrowDown'), grid, { act: 'move', by: 5, shift: false }],
    ['grid right is a tile', k('ArrowRight'), grid, { act: 'move', by: 1, shift: false }],
    ['list right is not taken', k('ArrowRight'), two, null],
    ['page down', k('PageDown'), two, { act: 'move', by: 12, shift: false }],
    ['grid page up is three lines', k('PageUp', { shift: true }), grid, { act: 'move', by: -15, shift: true }],
    ['home', k('Home'), two, { act: 'move', to: 0, shift: false }],
    ['space', k(' '), two, { act: 'toggle' }],
    ['shift space', k(' ', { shift: true }), two, { act: 'range' }],
    ['explorer space', k(' '), exp, { act: 'none' }],
    ['explorer ctrl space', k(' ', { ctrl: true }), exp, { act: 'toggle' }],
    ['ctrl a', k('a', { ctrl: true, code: 'KeyA' }), two, { act: 'all' }],
    ['escape', k('Escape'), two, { act: 'clear' }],
    ['backspace', k('Backspace'), two, { act: 'parent' }],
    ['explorer backspace', k('Backspace'), exp, { act: 'back' }],
    ['enter', k('Enter'), two, { act: 'enter' }],
    ['shift enter', k('Enter', { shift: true }), two, { act: 'openHere' }],
    ['tab', k('Tab'), two, { act: 'other' }],
    ['explorer tab', k('Tab'), exp, { act: 'toTree' }],
    ['alt f2', k('F2', { alt: true }), two, { act: 'pick', side: 'R' }],
    ['explorer alt f2 is not a picker', k('F2', { alt: true }), exp, null],
    ['ctrl f5 sorts by size', k('F5', { ctrl: true }), two, { act: 'sort', key: 'size' }],
    ['f5', k('F5'), two, { act: 'copy' }],
    ['f6', k('F6'), two, { act: 'moveFiles' }],
    ['shift f6', k('F6', { shift: true }), two, { act: 'rename' }],
    ['f7', k('F7'), two, { act: 'mkdir' }],
    ['f8', k('F8'), two, { act: 'delete', permanent: false }],
    ['shift delete', k('Delete', { shift: true }), two, { act: 'delete', permanent: true }],
    ['explorer f2', k('F2'), exp, { act: 'rename' }],
    ['explorer f7 does nothing', k('F7'), exp, { act: 'none' }],
    ['explorer f8 does nothing', k('F8'), exp, { act: 'none' }],
    ['explorer delete deletes', k('Delete'), exp, { act: 'delete', permanent: false }],
    ['explorer ctrl shift n', k('N', { ctrl: true, shift: true, code: 'KeyN' }), exp, { act: 'mkdir' }],
    ['ctrl v', k('v', { ctrl: true, code: 'KeyV' }), two, { act: 'paste' }],
    ['a letter goes to the command line', k('m'), two, { act: 'type', key: 'm' }],
    ['explorer letter searches', k('m'), exp, { act: 'search', letter: 'm' }],
  ]) assert.deepEqual(P.panelKey(e, c), want, what);
  assert.deepEqual(P.fkeyCells({ sessions: false }).map((c) => c.key + c.word + (c.off ? '-' : '')),
    ['F3보기', 'F4편집-', 'F5복사', 'F6이동', 'F7폴더', 'F8삭제', 'F9브라우저']);
  assert.deepEqual(P.fkeyCells({ sessions: true }, true)[0], { key: 'F2', word: '세션', off: true, act: 'sessHere' });
});

test('column widths keep 38 px on each side of a border', () => {
  for (const [w, col, dx, want] of [
    [[300, 60, 100, 150], 2, -20, [300, 40, 120, 150]],
    [[300, 60, 100, 150], 3, 200, [300, 60, 212, 38]],
    [[300, 60, 100, 150], 2, 100, [300, 122, 38, 150]],
    [[300, 60, 100, 150], 1, -400, [38, 322, 100, 150]],
  ]) assert.deepEqual(P.colResize(w, col, dx), want, `${col} ${dx}`);
});

test('thumbnails: pictures near the view, two at a time, one redraw a frame, a 30 s back-off', async () => {
  let now = 1000;
  const asked = [];
  const frames = [];
  let redraws = 0;
  const io = {
    now: () => now,
    call: (dev, path) => new Promise((ok, no) => asked.push({ dev, path, ok, no })),
    frame: (fn) => frames.push(fn),
    redraw: () => redraws++,
  };
  const th = new P.Thumbs(io);
  const rows = P.listingRows({
    path: '/p',
    entries: [entry('a.jpg', { mtime: 1 }), entry('b.PNG', { mtime: 1 }), entry('c.gif', { mtime: 1 }),
      entry('d.jpeg', { mtime: 1 }), entry('e.txt'), entry('f.jpg', { dir: true })],
  }, 'linux').all;
  th.want('n', rows);
  await Promise.resolve();
  await Promise.resolve();
  assert.deepEqual(asked.map((a) => a.path), ['/p/a.jpg', '/p/b.PNG']);
  assert.equal(th.get('n', '/p/c.gif', 1), 'wait');
  assert.equal(th.get('n', '/p/e.txt', 0), undefined);
  // Asking again queues nothing new.
  th.want('n', rows);
  asked[0].ok({ data: 'QUJD' });
  asked[1].ok({ data: '' });
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(th.get('n', '/p/a.jpg', 1), 'data:image/jpeg;base64,QUJD');
  assert.equal(th.get('n', '/p/b.PNG', 1), 'none');
  assert.equal(frames.length, 1, 'two finishes in one frame ask for one redraw');
  frames.shift()();
  assert.equal(redraws, 1);
  assert.deepEqual(asked.slice(2).map((a) => a.path), ['/p/c.gif', '/p/d.jpeg']);
  assert.equal(th.peak, 2);
  // A failure forgets the entry and silences the device; the queued rest is dropped unasked.
  asked[2].no(new Error('gone'));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(th.get('n', '/p/c.gif', 1), undefined);
  const more = P.listingRows({ path: '/q', entries: [entry('x.jpg'), entry('y.jpg')] }, 'linux').all;
  th.want('n', more);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(asked.length, 4, 'no request while the device backs off');
  assert.equal(th.get('n', '/q/x.jpg', 0), undefined);
  // Another device is not silenced; after 30 s this one asks again.
  th.want('m', more);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(asked.slice(4).map((a) => a.dev + a.path), ['m/q/x.jpg']);
  now += P.THUMB_BACKOFF_MS;
  asked[3].ok({ data: 'QQ' });
  asked[4].ok({ data: 'QQ' });
  await new Promise((r) => setTimeout(r, 0));
  th.want('n', more);
  await new Promise((r) => setTimeout(r, 0));
  assert.ok(asked.slice(5).some((a) => a.dev === 'n'), 'asked again after the back-off');
  // A changed file (new mtime) is a new entry.
  assert.equal(P.thumbKey('n', '/p/a.jpg', 2) === P.thumbKey('n', '/p/a.jpg', 1), false);
  assert.deepEqual(P.thumbRange(1000, 400, 20, 1), [30, 90]);
  assert.deepEqual(P.thumbRange(0, 400, 100, 4), [0, 32]);
});

test('the lost panel, the file action questions and results', () => {
  for (const [c, want] of [
    [{ asked: true, connecting: true }, { title: 'Connecting...', hint: 'Esc to cancel' }],
    [{ failed: true, connecting: true }, { title: 'Connection Failed', hint: '' }],
    [{ connecting: true }, { title: 'Connecting...', hint: '' }],
    [{ online: true }, { title: 'Connection Lost', hint: 'Press Enter to Reconnect...' }],
    [{ noSignal: true }, { title: 'Connection Lost', hint: 'Press Enter to Reconnect...' }],
    [{}, { title: 'Connection Lost', hint: '' }],
  ]) assert.deepEqual(P.lostText(c), want, JSON.stringify(c));

  const one = [{ nm: 'a.txt' }];
  const three = [{ nm: 'a' }, { nm: 'b' }, { nm: 'c' }];
  assert.deepEqual(P.copyQuestion(one, false, { dev: { local: true }, path: '/dst' }),
    { title: '복사', lines: ['a.txt 를 복사합니다'], input: { value: '/dst', tag: '' }, ok: '복사' });
  assert.deepEqual(P.copyQuestion(three, true, { dev: { local: false, name: 'nas' }, path: '/srv' }),
    { title: '이동', lines: ['3 개 를 옮깁니다'], input: { value: '/srv', tag: 'nas:' }, ok: '이동' });
  for (const [ans, move, want] of [
    [{ n: 2 }, false, '2 개를 복사했습니다'], [{ n: 2 }, true, '2 개를 옮겼습니다'],
    [{ n: 1, as: 'a (2).txt' }, false, 'a (2).txt 로 복사했습니다'], [{ n: 1, as: 'b.txt' }, true, 'b.txt 로 바꿨습니다'],
  ]) assert.equal(P.copyDone(ans, move), want);
  for (const [rows, shift, trash, title, lines] of [
    [one, false, true, '삭제', ['a.txt 를 휴지통으로 보냅니다']],
    [three, true, true, '영구 삭제', ['3 개 를 지웁니다', '휴지통을 거치지 않습니다 — 되돌릴 수 없습니다']],
    [one, true, false, '영구 삭제', ['a.txt 를 지웁니다', '이 기기에는 휴지통이 없습니다 — 영구 삭제됩니다']],
    [one, false, false, '영구 삭제', ['a.txt 를 지웁니다', '이 기기에는 휴지통이 없습니다 — 영구 삭제됩니다']],
  ]) {
    const q = P.deleteQuestion(rows, shift, trash);
    assert.deepEqual([q.title, q.lines, q.ok, q.permanent], [title, lines, title, title === '영구 삭제']);
  }
  assert.equal(P.deleteDone({ n: 3, trash: true }), '3 개를 휴지통으로 보냈습니다');
  assert.equal(P.deleteDone({ n: 1, trash: false }), '1 개를 지웠습니다');
  assert.deepEqual(P.mkdirQuestion('\\\\nas\\srv').lines, ['\\\\nas\\srv 에 만듭니다']);
  for (const [name, dir, want] of [['a.tar.gz', false, [0, 5]], ['.bashrc', false, [0, 7]], ['x.y', true, [0, 3]], ['n', false, [0, 1]]]) {
    assert.deepEqual(P.renameSelection(name, dir), want, name);
  }
  const q = P.clashQuestion({ name: 'a.txt', size: 1234, mtime: 0, old_size: 5, old_mtime: 1700000000 });
  assert.equal(q.title, '이미 있는 파일');
  assert.equal(q.lines[0], 'a.txt 이(가) 받는 자리에 이미 있습니다');
  assert.equal(q.lines[1], '보내는 것   1,234 바이트');
  assert.match(q.lines[2], /^있는 것 {5}5 바이트 · \d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.deepEqual(q.btns.map((b) => b.v), ['overwrite', 'overwrite-all', 'skip', 'skip-all', 'cancel']);
  assert.equal(q.btns.find((b) => b.primary).v, 'skip');
});

test('transfer foot lines and their rates', () => {
  assert.deepEqual(P.xferFoot({ state: 'walk' }), { text: '세는 중…  Esc 취소', pct: 0 });
  for (const [p, text, pct] of [
    [{ state: 'run', name: 'a.bin', done: 1, total: 4, bytes: 512, of: 1024, rate: 2048 },
      '>> a.bin  1/4 · 512 B / 1.0 KB · 2.0 KB/s · 37%   Esc 취소', 37.5],
    [{ state: 'run', name: 'one', done: 0, total: 1, bytes: 0, of: 0, rate: 0 }, '>> one  0/1   Esc 취소', 0],
    [{ state: 'run', name: 'x', done: 3, total: 0, bytes: 1, of: 3, rate: 0 }, '>> x  3 · 1 B / 3 B · 33%   Esc 취소', 33.3],
    [{ state: 'run', name: 'y', done: 9, total: 4, bytes: 9, of: 3 }, '>> y  9/4 · 9 B / 3 B · 100%   Esc 취소', 100],
  ]) assert.deepEqual(P.xferFoot(p), { text, pct }, text);
  let r = P.withRate(null, { name: 'a', bytes: 0 }, 0);
  assert.equal(r.rate, 0);
  r = P.withRate(r, { name: 'a', bytes: 1000 }, 20);
  assert.equal(r.rate, 0, 'less than 50 ms: the rate stays');
  r = P.withRate(r, { name: 'a', bytes: 5000 }, 100);
  assert.equal(r.rate, 50000, 'measured against the last measured record');
  r = P.withRate(r, { name: 'a', bytes: 15000 }, 200);
  assert.equal(r.rate, 75000, 'averaged with the previous rate');
  r = P.withRate(r, { name: 'b', bytes: 10 }, 300);
  assert.equal(r.rate, 0, 'a new file starts over');
});

test('panel context menus by place and flavour', () => {
  const labels = (items) => items.map((i) => (i === '-' ? '-' : i.label + (i.off ? '(off)' : '')));
  assert.deepEqual(labels(P.panelMenu(true, false)), ['이름 바꾸기', '삭제']);
  assert.deepEqual(labels(P.panelMenu(false, false)), []);
  assert.deepEqual(labels(P.panelMenu(true, true, { shown: true, pinned: true })),
    ['열기', '연결 프로그램으로 열기', '이름 바꾸기', '-', '복사', '잘라내기', '-', '삭제', '-', '바로가기에 추가(off)']);
  assert.deepEqual(labels(P.panelMenu(false, true)), ['붙여넣기', '새 폴더']);
});

test('shortcuts: shown folders, adding, removing, Windows paths without regard to case', () => {
  const folders = [{ name: 'Documents', path: 'C:\\Users\\me\\Documents' }, { name: 'Downloads', path: '/home/me/Downloads' }];
  const none = P.pinsOf({}, 'local');
  assert.deepEqual(none, { add: [], hide: [] });
  assert.deepEqual(P.pinsOf({ local: { add: [{ path: 5 }, { name: 'x', path: '/x' }], hide: ['/a', 3] } }, 'local'),
    { add: [{ name: 'x', path: '/x' }], hide: ['/a'] });
  let p = P.pinRemove(none, folders, 'c:\\users\\me\\documents\\');
  assert.deepEqual(p.hide, ['c:\\users\\me\\documents\\']);
  assert.deepEqual(P.shownFolders(folders, p, null).map((f) => f.name), ['Downloads']);
  p = P.pinAdd(p, folders, 'Documents', 'C:\\Users\\me\\Documents');
  assert.deepEqual(p, none, 'adding an own folder takes it out of hide');
  p = P.pinAdd(p, folders, '', '/srv/data/');
  p = P.pinAdd(p, folders, '', '/srv/data');
  assert.deepEqual(p.add, [{ name: 'data', path: '/srv/data/' }], 'present once');
  assert.deepEqual(P.shownFolders(folders, p, null).map((f) => f.name), ['Documents', 'Downloads', 'data']);
  assert.deepEqual(P.shownFolders(folders, p, []).map((f) => f.name), ['Documents', 'Downloads'], 'unconfirmed by the places');
  assert.deepEqual(P.shownFolders(folders, p, ['/srv/data']).map((f) => f.name), ['Documents', 'Downloads', 'data']);
  assert.ok(!P.samePath('/Srv/data', '/srv/data'), 'other paths keep their case');
  assert.ok(P.isPinned(p, folders, '/srv/data'));
  p = P.pinRemove(p, folders, '/srv/data');
  assert.deepEqual(p, none);
  assert.ok(!P.isPinned(p, folders, '/srv/data'));
});
