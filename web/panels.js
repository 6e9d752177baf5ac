// The file panels' rules with no document in them: the rows of a listing, sorting, stored
// choices, paths of every kind of device (parents, children, the top, the path line), going by a
// typed path, the command line's choice, selection and the panel keys, the thumbnail queue, the
// column widths, the lost-panel words, and the texts of the file actions (questions, results,
// the transfer foot line, the clash question). The page (files.js) draws and calls; everything
// here can be run under node's test runner.

import { num, dateText, human } from './parts.js';

export const PARENT = '..';
export const SORT_KEYS = ['name', 'ext', 'size', 'date'];
export const VIEWS = ['list', 'grid', 'rows'];
export const PAGE_ROWS = 12;
export const COL_MIN = 38;
export const THUMB_AT_ONCE = 2;
export const THUMB_BACKOFF_MS = 30000;
export const DRAG_START_PX = 4;

// ---- Rows ---------------------------------------------------------------------------------

// A file name split as the panels show it: [name, extension]. A name whose only dot is its first
// character, or with no dot, has no extension.
export function splitName(name) {
  const s = String(name);
  const dot = s.lastIndexOf('.');
  if (dot <= 0) return [s, ''];
  return [s.slice(0, dot), s.slice(dot + 1)];
}

// One row: the five columns, and beside them the entry's full name (`nm`), its path, hidden
// flag, modification time and size (a folder's −1 until computed, −2 when that failed).
export function rowOf(e, dir, os) {
  const name = String(e.name);
  const isDir = !!e.dir;
  const [base, ext] = isDir ? ['[' + name + ']', ''] : splitName(name);
  const mt = Number(e.mtime) || 0;
  const r = [isDir ? 'dir' : '', base, ext, isDir ? '<DIR>' : num(e.size), dateText(mt)];
  r.nm = name;
  r.path = childPath(dir, name, os);
  r.hid = !!e.hidden;
  r.mt = mt;
  r.sz = isDir ? -1 : Number(e.size) || 0;
  return r;
}

export function parentRow() {
  const r = ['dir', '[..]', '', '<DIR>', ''];
  r.nm = PARENT;
  r.path = '';
  r.hid = false;
  r.mt = 0;
  r.sz = -1;
  return r;
}

// The rows of a listing answer: all of them, and the visible ones (hidden entries left out),
// each starting with the parent row, in the listing's order.
export function listingRows(ans, os) {
  const entries = Array.isArray(ans && ans.entries) ? ans.entries : [];
  const all = [parentRow()];
  for (const e of entries) all.push(rowOf(e, ans.path, os));
  return { all, vis: all.filter((r) => !r.hid) };
}

// "[label] free / total 남음", or empty without a total.
export function freeText(ans) {
  if (!ans || !ans.total) return '';
  return '[' + (ans.label || '') + '] ' + human(ans.free) + ' / ' + human(ans.total) + ' 남음';
}

const lower = (s) => String(s).toLowerCase();
const cmpText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const digits = (s) => Number(String(s).replace(/\D/g, '')) || 0;

function keyCmp(a, b, key) {
  switch (key) {
    case 'ext': return cmpText(lower(a[2]), lower(b[2]));
    case 'size': {
      const x = a.sz >= 0 ? a.sz : a[0] === 'dir' ? -1 : digits(a[3]);
      const y = b.sz >= 0 ? b.sz : b[0] === 'dir' ? -1 : digits(b[3]);
      return x - y;
    }
    case 'date': return a.mt || b.mt ? (a.mt || 0) - (b.mt || 0) : cmpText(a[4], b[4]);
    default: return cmpText(lower(a[1]), lower(b[1]));
  }
}

// Sorted rows: the parent first, folders before files, then by the key in its direction; ties
// fall to the name, ascending, whatever the direction.
export function sortRows(rows, sort) {
  const s = goodSort(sort) ? sort : { key: 'name', dir: 1 };
  return rows.slice().sort((a, b) => {
    if (a.nm === PARENT && a[0] === 'dir') return -1;
    if (b.nm === PARENT && b[0] === 'dir') return 1;
    if ((a[0] === 'dir') !== (b[0] === 'dir')) return a[0] === 'dir' ? -1 : 1;
    const c = keyCmp(a, b, s.key) * s.dir;
    return c || cmpText(lower(a[1]), lower(b[1]));
  });
}

const goodSort = (s) => !!s && SORT_KEYS.includes(s.key) && (s.dir === 1 || s.dir === -1);

function parseJSON(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (_) {
    return {};
  }
}

// The stored sorts, one per side; a stored sort counts only when well formed.
export function readSorts(text) {
  const v = parseJSON(text);
  const out = {};
  for (const side of ['L', 'R']) out[side] = goodSort(v[side]) ? { key: v[side].key, dir: v[side].dir } : { key: 'name', dir: 1 };
  return out;
}

// The stored views, one per side; anything but the three views gives the list.
export function readViews(text) {
  const v = parseJSON(text);
  const out = {};
  for (const side of ['L', 'R']) out[side] = VIEWS.includes(v[side]) ? v[side] : 'list';
  return out;
}

// A click on a header: the same column reverses, another sorts ascending by it.
export function sortBy(sort, key) {
  if (sort && sort.key === key) return { key, dir: -sort.dir };
  return { key, dir: 1 };
}

// The foot line's summary of a panel: marked and total bytes, files and folders.
export function summary(rows, marks) {
  let mb = 0;
  let tb = 0;
  let mf = 0;
  let tf = 0;
  let md = 0;
  let td = 0;
  for (const r of rows) {
    if (r.nm === PARENT && r[0] === 'dir') continue;
    const on = marks.has(r.nm);
    if (r[0] === 'dir') {
      td++;
      if (on) {
        md++;
        if (r.sz >= 0) mb += r.sz;
      }
    } else {
      tf++;
      tb += r.sz;
      if (on) {
        mf++;
        mb += r.sz;
      }
    }
  }
  return `${kb(mb)} / ${kb(tb)} in ${mf} / ${tf} file(s), ${md} / ${td} dir(s)`;
}

// Whole KiB with " k", from 1 MiB on MiB with one decimal and " M".
export function kb(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1048576) return (b / 1048576).toFixed(1) + ' M';
  return Math.floor(b / 1024) + ' k';
}

// ---- Paths --------------------------------------------------------------------------------

export const sepOf = (os) => (os === 'windows' ? '\\' : '/');

// Whether a path is the top of its device: empty, a drive ("c:" or "c:\"), or a share root.
export function isTop(path, os) {
  const p = String(path || '');
  if (p === '') return true;
  if (os === 'windows') {
    if (/^[a-zA-Z]:\\?$/.test(p)) return true;
    if (/^\\\\[^\\]+\\[^\\]+\\?$/.test(p)) return true;
    return false;
  }
  return false;
}

// The parent of a folder: {path, land} (land: the folder just left), or null at the top. On
// other devices than Windows the parent of "/" is the top too.
export function parentOf(path, os) {
  const p = String(path || '');
  if (isTop(p, os)) return null;
  if (os === 'windows') {
    const share = p.match(/^(\\\\[^\\]+\\[^\\]+)\\(.*)$/);
    const parts = (share ? share[2] : p).split('\\').filter(Boolean);
    const land = parts.pop() || '';
    if (share) return { path: parts.length ? share[1] + '\\' + parts.join('\\') : share[1], land };
    if (parts.length === 1 && /^[a-zA-Z]:$/.test(parts[0])) return { path: parts[0] + '\\', land };
    return { path: parts.join('\\'), land };
  }
  const parts = p.split('/').filter(Boolean);
  if (!parts.length) return null;
  const land = parts.pop();
  return { path: '/' + parts.join('/'), land };
}

// A folder's entry: the path without trailing separators, the device's separator, the name.
export function childPath(dir, name, os) {
  const sep = sepOf(os);
  let d = String(dir || '');
  while (d.length && (d.endsWith('/') || d.endsWith('\\'))) d = d.slice(0, -1);
  return d + sep + name;
}

// The path line's text: for another device "\\name\path" with backslashes, here the path.
export function placeText(dev, path) {
  if (!dev || dev.local) return String(path || '');
  let p = String(path || '').replace(/\//g, '\\');
  if (p && !p.startsWith('\\')) p = '\\' + p;
  return '\\\\' + dev.name + p;
}

const isWinPath = (p) => /^[a-zA-Z]:/.test(p) || p.includes('\\');

// Two paths the same after trailing separators are cut, without regard to case for Windows paths.
export function samePath(a, b) {
  const cut = (p) => {
    let s = String(p || '');
    while (s.length > 1 && /[\\/]$/.test(s)) s = s.slice(0, -1);
    return isWinPath(s) ? s.toLowerCase() : s;
  };
  return cut(a) === cut(b);
}

// ---- Going by path ------------------------------------------------------------------------

function cutTrailing(t) {
  let s = t;
  while (s.length > 1 && /[\\/]$/.test(s) && !/^[\\/]+$/.test(s)) s = s.slice(0, -1);
  return s;
}

// Where a typed path goes: {dev, path} or {err}. c: {act: {dev, path}, other: {dev, path} or
// null, devices (records with id, name, os), home(devId)}. `dev` is a device record.
export function goByPath(text, c) {
  let t = String(text);
  if (t.startsWith('cd ')) t = t.slice(3);
  t = cutTrailing(t.trim());
  const act = c.act;
  if (/^[a-zA-Z]:$/.test(t)) {
    const o = c.other;
    if (o && o.dev && act.dev && o.dev.id === act.dev.id && lower(o.path).startsWith(lower(t))) {
      return { dev: act.dev, path: o.path };
    }
    return { dev: act.dev, path: t + '\\' };
  }
  if (t === '~' || /^~[\\/]/.test(t)) {
    const home = c.home(act.dev.id) || '';
    const rest = t.slice(2);
    if (!rest) return { dev: act.dev, path: home };
    const sep = home.includes('\\') && !home.includes('/') ? '\\' : '/';
    return { dev: act.dev, path: childPath(home, rest.replace(/[\\/]/g, sep), sep === '\\' ? 'windows' : 'linux') };
  }
  if (t.startsWith('\\\\')) {
    const rest = t.slice(2);
    const cut = rest.search(/[\\/]/);
    const name = cut < 0 ? rest : rest.slice(0, cut);
    const path = cut < 0 ? '' : rest.slice(cut + 1);
    const d = c.devices.find((x) => lower(x.name) === lower(name));
    if (!d) return { err: '그런 기기가 없습니다: ' + name };
    if (!path) return { dev: d, path: '' };
    if (d.os === 'windows') return { dev: d, path: path.replace(/\//g, '\\') };
    return { dev: d, path: '/' + path.replace(/\\/g, '/') };
  }
  return { dev: act.dev, path: t };
}

// What Enter in the command line does with the trimmed text: {act: 'back'|'web'|'path'|'shell'|
// 'say', text}. c: {sessions (the flavour has them), dev (the active panel's device or null)}.
export function cmdRule(text, c) {
  const t = String(text).trim();
  if (!t) return { act: 'back' };
  if (/^https?:\/\//i.test(t)) return { act: 'web', text: t };
  if (/^cd /.test(t) || /^[\\/]/.test(t) || t === '~' || /^~[\\/]/.test(t) || /^\.\.?([\\/]|$)/.test(t) ||
      /^[a-zA-Z]:/.test(t)) return { act: 'path', text: t };
  if (!c.dev) return { act: 'say', text: '보낼 기기가 없습니다' };
  if (!c.sessions) return { act: 'say', text: '이 제품엔 셸이 없습니다 — 이 칸은 자리 이동과 주소만 받습니다' };
  if (c.dev.local) return { act: 'shell', text: t };
  return { act: 'say', text: '원격 기기의 셸은 아직 못 엽니다: ' + c.dev.name };
}

// The command line's prompt: "name:path>", the path cut from the left past `max` characters.
export function promptText(name, path, max = 40) {
  let p = String(path || '');
  if (p.length > max) p = '…' + p.slice(p.length - max + 1);
  return String(name || '') + ':' + p + '>';
}

// ---- Selection ----------------------------------------------------------------------------

// `pan` is {cur, marks (Set), anchor}; `names` the shown rows' full names in order (the parent
// row first where there is one). Every function changes pan in place.

const markable = (n) => n !== PARENT;

function markRange(pan, names, from, to) {
  let i = names.indexOf(from);
  let j = names.indexOf(to);
  if (i < 0 || j < 0) return;
  if (i > j) [i, j] = [j, i];
  for (let k = i; k <= j; k++) if (markable(names[k])) pan.marks.add(names[k]);
}

// Moves the cursor by `by` rows (or to index `to`); with Shift the rows from the cursor to the
// destination are marked. The anchor follows a plain move.
export function selMove(pan, names, { by, to, shift }) {
  if (!names.length) return;
  const i = Math.max(0, names.indexOf(pan.cur));
  const j = Math.max(0, Math.min(names.length - 1, to !== undefined ? to : i + by));
  const dest = names[j];
  if (shift) markRange(pan, names, names[i], dest);
  pan.cur = dest;
  if (!shift) pan.anchor = dest;
}

export function selToggle(pan) {
  if (!markable(pan.cur) || !pan.cur) return;
  if (pan.marks.has(pan.cur)) pan.marks.delete(pan.cur);
  else pan.marks.add(pan.cur);
  pan.anchor = pan.cur;
}

export function selRange(pan, names) {
  markRange(pan, names, pan.anchor || pan.cur, pan.cur);
}

export function selAll(pan, names) {
  for (const n of names) if (markable(n)) pan.marks.add(n);
}

export function selClear(pan) {
  pan.marks.clear();
}

// The main button pressed on a row: the cursor goes there; Shift marks from the anchor, Ctrl
// toggles the row and makes it the anchor, plain makes it the anchor.
export function selClick(pan, names, name, { shift, ctrl }) {
  pan.cur = name;
  if (shift) markRange(pan, names, pan.anchor || name, name);
  else if (ctrl) selToggle(pan);
  else pan.anchor = name;
}

// The full paths an action takes: the marked rows, or the cursor row; never the parent row.
export function payload(rows, pan) {
  const marked = rows.filter((r) => pan.marks.has(r.nm) && r.nm !== PARENT);
  if (marked.length) return marked;
  const cur = rows.find((r) => r.nm === pan.cur);
  return cur && cur.nm !== PARENT ? [cur] : [];
}

// ---- Panel keys ---------------------------------------------------------------------------

// The action of a key in a focused panel. c: {explorer, view, perLine (tiles in a grid line)}.
// Answers {act, ...} or null when the panel does not take the key.
export function panelKey(e, c) {
  const mod = e.ctrlKey || e.altKey || e.metaKey;
  const shift = e.shiftKey;
  const line = c.view === 'grid' ? Math.max(1, c.perLine || 1) : 1;
  const k = e.key;
  if (!e.altKey && !e.metaKey && !e.ctrlKey) {
    if (k === 'ArrowUp') return { act: 'move', by: -line, shift };
    if (k === 'ArrowDown') return { act: 'move', by: line, shift };
    if ((k === 'ArrowLeft' || k === 'ArrowRight') && c.view === 'grid') return { act: 'move', by: k === 'ArrowLeft' ? -1 : 1, shift };
    if (k === 'PageUp') return { act: 'move', by: -(c.view === 'grid' ? 3 * line : PAGE_ROWS), shift };
    if (k === 'PageDown') return { act: 'move', by: c.view === 'grid' ? 3 * line : PAGE_ROWS, shift };
    if (k === 'Home') return { act: 'move', to: 0, shift };
    if (k === 'End') return { act: 'move', to: Infinity, shift };
  }
  if (k === ' ' && e.ctrlKey && !e.altKey) return { act: 'toggle' };
  if (k === ' ' && !mod) return c.explorer ? { act: 'none' } : shift ? { act: 'range' } : { act: 'toggle' };
  if (e.ctrlKey && !e.altKey && !shift && e.code === 'KeyA') return { act: 'all' };
  if (k === 'Escape' && !mod) return { act: 'clear' };
  if (k === 'Backspace' && !mod) return { act: c.explorer ? 'back' : 'parent' };
  if (k === 'Enter' && !e.ctrlKey && !e.altKey) return { act: shift ? 'openHere' : 'enter' };
  if (k === 'Tab' && !mod && !shift) return { act: c.explorer ? 'toTree' : 'other' };
  if (e.altKey && !e.ctrlKey && (k === 'F1' || (k === 'F2' && !c.explorer))) return { act: 'pick', side: k === 'F1' ? 'L' : 'R' };
  if (e.ctrlKey && !e.altKey && !shift && ['F3', 'F4', 'F5', 'F6'].includes(k)) {
    return { act: 'sort', key: { F3: 'name', F4: 'ext', F5: 'size', F6: 'date' }[k] };
  }
  if (e.ctrlKey && !e.altKey && !shift && (e.code === 'KeyC' || e.code === 'KeyX' || e.code === 'KeyV')) {
    return { act: { KeyC: 'clipCopy', KeyX: 'clipCut', KeyV: 'paste' }[e.code] };
  }
  if (e.ctrlKey && shift && !e.altKey && e.code === 'KeyN' && c.explorer) return { act: 'mkdir' };
  if (k === 'Delete' && !e.ctrlKey && !e.altKey) return { act: 'delete', permanent: shift };
  if (!e.ctrlKey && !e.altKey && /^F[2-9]$/.test(k)) {
    if (k === 'F6' && shift) return { act: c.explorer ? 'none' : 'rename' };
    if (c.explorer) {
      // Of the F-keys only F2 and F5 act here; copying by key belongs to two panels.
      if (k === 'F2' && !shift) return { act: 'rename' };
      if (k === 'F5' && !shift) return { act: 'copy' };
      return { act: 'none' };
    }
    if (k === 'F8') return { act: 'delete', permanent: shift };
    if (shift) return { act: 'none' };
    return { act: { F2: 'sessHere', F3: 'view', F4: 'none', F5: 'copy', F6: 'moveFiles', F7: 'mkdir', F9: 'web' }[k] };
  }
  if (k.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) return c.explorer ? { act: 'search', letter: k } : { act: 'type', key: k };
  return null;
}

// The F-key bar's cells: {key, word, off}. `sessOff` when the active device has no sessions.
export function fkeyCells(flavour, sessOff) {
  const cells = [];
  if (flavour.sessions) cells.push({ key: 'F2', word: '세션', off: !!sessOff, act: 'sessHere' });
  cells.push({ key: 'F3', word: '보기', act: 'view' }, { key: 'F4', word: '편집', off: true, act: 'none' },
    { key: 'F5', word: '복사', act: 'copy' }, { key: 'F6', word: '이동', act: 'moveFiles' },
    { key: 'F7', word: '폴더', act: 'mkdir' }, { key: 'F8', word: '삭제', act: 'delete' },
    { key: 'F9', word: '브라우저', act: 'web' });
  return cells.map((c) => ({ off: false, ...c }));
}

// ---- Columns ------------------------------------------------------------------------------

// Widths after dragging the grip on the left edge of column `col` (1 Ext, 2 Size, 3 Date) by dx:
// the border with the column to its left moves; each keeps COL_MIN. w: [name, ext, size, date].
export function colResize(w, col, dx) {
  const out = w.slice();
  const left = col - 1;
  let d = dx;
  d = Math.max(d, COL_MIN - out[left]);
  d = Math.min(d, out[col] - COL_MIN);
  out[left] += d;
  out[col] -= d;
  return out;
}

// ---- Thumbnails ---------------------------------------------------------------------------

export const isPicture = (name) => /\.(jpe?g|png|gif)$/i.test(String(name));
export const thumbKey = (dev, path, mt) => dev + '\u0000' + path + '\u0000' + mt;

// The row indexes near the visible part: from one body height above to two below its top.
export function thumbRange(scrollTop, bodyH, itemH, perLine) {
  const per = Math.max(1, perLine || 1);
  const h = Math.max(1, itemH);
  const first = Math.max(0, Math.floor((scrollTop - bodyH) / h) * per);
  const last = Math.ceil((scrollTop + 2 * bodyH) / h) * per;
  return [first, last];
}

// Thumbnails of the page: the cache (key to an address, 'wait' or 'none'), the queue, at most
// two requests at once, and a 30 s back-off for a device whose request failed. io: {call(dev,
// path) → promise of the answer, now() in ms, frame(fn) (one redraw on the next frame)}.
export class Thumbs {
  constructor(io) {
    this.io = io;
    this.cache = new Map();
    this.queue = [];
    this.running = 0;
    this.peak = 0;
    this.off = new Map();
    this.framed = false;
  }

  get(dev, path, mt) {
    return this.cache.get(thumbKey(dev, path, mt));
  }

  // Queues the rows (with nm, path, mt) of `dev` that are pictures and have no entry yet.
  want(dev, rows) {
    for (const r of rows) {
      if (r[0] === 'dir' || !isPicture(r.nm)) continue;
      const k = thumbKey(dev, r.path, r.mt);
      if (this.cache.has(k)) continue;
      this.cache.set(k, 'wait');
      this.queue.push({ dev, path: r.path, k });
    }
    this.pump();
  }

  pump() {
    while (this.running < THUMB_AT_ONCE && this.queue.length) {
      const j = this.queue.shift();
      if ((this.off.get(j.dev) || 0) > this.io.now()) {
        this.cache.delete(j.k);
        continue;
      }
      this.running++;
      this.peak = Math.max(this.peak, this.running);
      Promise.resolve().then(() => this.io.call(j.dev, j.path)).then((ans) => {
        const data = ans && ans.data ? String(ans.data) : '';
        this.cache.set(j.k, data ? 'data:image/jpeg;base64,' + data : 'none');
      }, () => {
        this.cache.delete(j.k);
        this.off.set(j.dev, this.io.now() + THUMB_BACKOFF_MS);
      }).then(() => {
        this.running--;
        this.pump();
        this.redraw();
      });
    }
  }

  redraw() {
    if (this.framed) return;
    this.framed = true;
    this.io.frame(() => {
      this.framed = false;
      if (this.io.redraw) this.io.redraw();
    });
  }
}

// ---- Lost panel ---------------------------------------------------------------------------

// The words of a lost panel's overlay: {title, hint}. c: {asked (opening requested for this
// side), connecting, failed (this side's opening just failed), online, noSignal}.
export function lostText(c) {
  if (c.asked && c.connecting) return { title: 'Connecting...', hint: 'Esc to cancel' };
  if (c.failed) return { title: 'Connection Failed', hint: '' };
  if (c.connecting) return { title: 'Connecting...', hint: '' };
  return { title: 'Connection Lost', hint: c.online || c.noSignal ? 'Press Enter to Reconnect...' : '' };
}

// ---- File action texts --------------------------------------------------------------------

const what = (rows) => (rows.length === 1 ? rows[0].nm : rows.length + ' 개');

// The question of F5 and F6. other: {dev (record), path}.
export function copyQuestion(rows, move, other) {
  const word = move ? '이동' : '복사';
  return {
    title: word,
    lines: [what(rows) + ' 를 ' + (move ? '옮깁니다' : '복사합니다')],
    input: { value: other.path, tag: other.dev && !other.dev.local ? other.dev.name + ':' : '' },
    ok: word,
  };
}

export function copyDone(ans, move) {
  const a = ans || {};
  if (a.as) return a.as + ' 로 ' + (move ? '바꿨습니다' : '복사했습니다');
  return (Number(a.n) || 0) + ' 개를 ' + (move ? '옮겼습니다' : '복사했습니다');
}

// The result of a drag or a paste.
export function dropDone(ans, move) {
  return (Number(ans && ans.n) || 0) + ' 개를 ' + (move ? '옮겼습니다' : '복사했습니다');
}

// The delete question; permanent when asked so or when the device has no trash.
export function deleteQuestion(rows, shift, trash) {
  const permanent = !!shift || !trash;
  const title = permanent ? '영구 삭제' : '삭제';
  let lines;
  if (!permanent) lines = [what(rows) + ' 를 휴지통으로 보냅니다'];
  else if (trash) lines = [what(rows) + ' 를 지웁니다', '휴지통을 거치지 않습니다 — 되돌릴 수 없습니다'];
  else lines = [what(rows) + ' 를 지웁니다', '이 기기에는 휴지통이 없습니다 — 영구 삭제됩니다'];
  return { title, lines, ok: title, permanent };
}

export function deleteDone(ans) {
  const a = ans || {};
  return (Number(a.n) || 0) + ' 개를 ' + (a.trash ? '휴지통으로 보냈습니다' : '지웠습니다');
}

export function mkdirQuestion(where) {
  return { title: '새 폴더', lines: [where + ' 에 만듭니다'], input: { value: '' }, ok: '만들기' };
}

// What the rename input selects at first: [start, end] of the name up to its last dot, or the
// whole name for folders and names whose only dot is first.
export function renameSelection(name, isDir) {
  const s = String(name);
  const dot = s.lastIndexOf('.');
  if (isDir || dot <= 0) return [0, s.length];
  return [0, dot];
}

const facts = (size, mtime) => num(size) + ' 바이트' + (mtime ? ' · ' + dateText(mtime) : '');

// The clash question of a transfer.
export function clashQuestion(ask) {
  const a = ask || {};
  return {
    title: '이미 있는 파일',
    lines: [a.name + ' 이(가) 받는 자리에 이미 있습니다', '보내는 것   ' + facts(a.size, a.mtime),
      '있는 것     ' + facts(a.old_size, a.old_mtime)],
    btns: [
      { label: '덮어쓰기', v: 'overwrite' },
      { label: '모두 덮어쓰기', v: 'overwrite-all' },
      { label: '건너뛰기', v: 'skip', primary: true },
      { label: '모두 건너뛰기', v: 'skip-all' },
      { label: '취소', v: 'cancel' },
    ],
  };
}

// A progress record stored with its rate (bytes per second). The rate is measured against the
// last record that was measured (its time `t` and bytes `b0`), so a burst of events less than
// 50 ms apart still moves it once 50 ms have passed.
export function withRate(prev, p, now) {
  if (!prev || prev.name !== p.name) return { ...p, t: now, b0: Number(p.bytes) || 0, rate: 0 };
  const bytes = Number(p.bytes) || 0;
  const dt = now - prev.t;
  if (bytes > prev.b0 && dt >= 50) {
    const inst = ((bytes - prev.b0) * 1000) / dt;
    return { ...p, t: now, b0: bytes, rate: prev.rate ? (prev.rate + inst) / 2 : inst };
  }
  return { ...p, t: prev.t, b0: prev.b0, rate: prev.rate || 0 };
}

// The foot line of a running transfer: {text, pct} (pct in percent, one decimal).
export function xferFoot(p) {
  if (p.state === 'walk') return { text: '세는 중…  Esc 취소', pct: 0 };
  const done = Number(p.done) || 0;
  const total = Number(p.total) || 0;
  const of = Number(p.of) || 0;
  const bytes = Number(p.bytes) || 0;
  const frac = of > 0 ? Math.min(1, bytes / of) : 0;
  let pct = total > 0 ? (done + frac) / total : frac;
  pct = Math.max(0, Math.min(1, pct));
  const extra = [];
  if (of > 0) extra.push(human(bytes) + ' / ' + human(of));
  if (p.rate > 0) extra.push(human(p.rate) + '/s');
  if (of > 0 || total > 1) extra.push(Math.floor(pct * 100) + '%');
  const count = total > 0 ? done + '/' + total : String(done);
  const text = '>> ' + (p.name || '') + '  ' + count + extra.map((x) => ' · ' + x).join('') + '   Esc 취소';
  return { text, pct: Math.round(pct * 1000) / 10 };
}

// ---- Menus --------------------------------------------------------------------------------

// The panel's context menu: on a row or off the rows; `dirPin` for a folder row: {shown,
// pinned}. Items are {label, key, act, off} or '-'.
export function panelMenu(onRow, explorer, dirPin) {
  const items = [];
  if (onRow) {
    if (explorer) {
      items.push({ label: '열기', key: 'Enter', act: 'enter' }, { label: '연결 프로그램으로 열기', key: 'Shift+Enter', act: 'openHere' },
        { label: '이름 바꾸기', key: 'F2', act: 'rename' }, '-', { label: '복사', key: 'Ctrl+C', act: 'clipCopy' },
        { label: '잘라내기', key: 'Ctrl+X', act: 'clipCut' }, '-', { label: '삭제', key: 'Del', act: 'delete' });
    } else {
      items.push({ label: '이름 바꾸기', key: 'Shift+F6', act: 'rename' }, { label: '삭제', key: 'F8', act: 'delete' });
    }
  } else if (explorer) {
    items.push({ label: '붙여넣기', key: 'Ctrl+V', act: 'paste' }, { label: '새 폴더', key: 'Ctrl+Shift+N', act: 'mkdir' });
  }
  if (onRow && dirPin && dirPin.shown) items.push('-', { label: '바로가기에 추가', key: '', act: 'pin', off: !!dirPin.pinned });
  return items.map((it) => (it === '-' ? it : { off: false, ...it }));
}

// ---- Shortcuts ----------------------------------------------------------------------------

// A device's shortcuts object as stored: {add: [{name, path}], hide: [path]}, cleaned.
export function pinsOf(all, id) {
  const p = all && typeof all === 'object' && all[id] && typeof all[id] === 'object' ? all[id] : {};
  const add = (Array.isArray(p.add) ? p.add : []).filter((a) => a && typeof a.path === 'string')
    .map((a) => ({ name: String(a.name || ''), path: a.path }));
  const hide = (Array.isArray(p.hide) ? p.hide : []).filter((h) => typeof h === 'string');
  return { add, hide };
}

const lastName = (path) => String(path).split(/[\\/]/).filter(Boolean).pop() || String(path);

// The folders a device's tree shows: its own less the hidden ones, then the added shortcuts not
// already there; when the places answer lists `pins`, only the shortcuts it confirms.
export function shownFolders(folders, pins, confirmed) {
  const out = (folders || []).filter((f) => !pins.hide.some((h) => samePath(h, f.path)));
  for (const a of pins.add) {
    if (Array.isArray(confirmed) && !confirmed.some((c) => samePath(c, a.path))) continue;
    if (out.some((f) => samePath(f.path, a.path))) continue;
    out.push({ name: a.name || lastName(a.path), path: a.path, pin: true });
  }
  return out;
}

// Adding a shortcut: one of the device's own folders leaves `hide`; any other joins `add`.
export function pinAdd(pins, folders, name, path) {
  if ((folders || []).some((f) => samePath(f.path, path))) {
    return { add: pins.add, hide: pins.hide.filter((h) => !samePath(h, path)) };
  }
  if (pins.add.some((a) => samePath(a.path, path))) return pins;
  return { add: [...pins.add, { name: name || lastName(path), path }], hide: pins.hide };
}

// Removing one: an added shortcut leaves `add`; one of the device's own folders joins `hide`.
export function pinRemove(pins, folders, path) {
  if (pins.add.some((a) => samePath(a.path, path))) {
    return { add: pins.add.filter((a) => !samePath(a.path, path)), hide: pins.hide };
  }
  if ((folders || []).some((f) => samePath(f.path, path)) && !pins.hide.some((h) => samePath(h, path))) {
    return { add: pins.add, hide: [...pins.hide, path] };
  }
  return pins;
}

// Whether a folder is in the device's tree already (own and not hidden, or added).
export function isPinned(pins, folders, path) {
  return shownFolders(folders, pins, null).some((f) => samePath(f.path, path));
}
