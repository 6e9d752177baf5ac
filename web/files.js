// The main page's file panels and the actions on their files: places and listings drawn as a
// list, a grid or picture rows (only the rows near the visible part are in the document, so a
// folder of tens of thousands of entries shows at once), columns and their widths, thumbnails,
// folder sizes, selection and keys, history, the device picker, the lost-panel overlay, the
// command line and the F-key bar; copy and move with the clash question and the transfer foot
// line, dragging between the panels, out of the window and into it, the file clipboard, rename,
// delete, new folder, opening here or through a staged copy, and the viewer. The rules are in
// panels.js; the shell (z.js) hands this module its state and its links through init().

import * as P from './panels.js';
import { E, A, num, openMenu, askBox, askOpen, popupOpen, devPickItems } from './parts.js';
import { list } from './render.js';
import { createViewer, viewerKindOf, VIEW_MAX, toast } from './viewer.js';
import { TRANSITIONS } from './state.js';
import * as S from './settings.js';

let C = null;           // the shell: st, FL, call, quiet, shown, dev, devices, apply, draw, ...
let st = null;
let FL = null;
const REAL = new Map(); // place key → {all, vis, path, free, os, sorted}
const LASTDIR = { L: {}, R: {} };
const HIST = { L: { back: [], fwd: [] }, R: { back: [], fwd: [] } };
const REQ = { L: 0, R: 0 };
// The request number of a side's navigation in flight (a folder the person asked for), 0 when
// none: a refresh heard meanwhile leaves that side alone, so it cannot supersede the navigation
// and land the panel back on the folder it was leaving.
const NAV = { L: 0, R: 0 };
const REFOWN = { L: 0, R: 0 };
let REFRESH = 0;
let SORTS = P.readSorts(null);
let VIEWS = P.readViews(null);
const XFERS = new Map();
const ENDED = new Set();  // ids whose fs.transfer has answered
let nextXferId = 1;
const STAGED = { L: null, R: null };
let FILECLIP = null;
let FILEREN = null;
const SIZING = new Set();
const SIZE_FAILED = new Set();
const SEEN = { L: '', R: '' };  // what the cursor showed at the last scroll into view
const HAS = { clip: false, drag: false };
let hurryAt = 0;
let thumbs = null;
let viewer = null;
let drag = null;

const $ = (s) => document.querySelector(s);
const paneEl = (side) => $(`.pane[data-side="${side}"]`);
const devOfKey = (k) => (k ? k.slice(0, k.indexOf(':') < 0 ? k.length : k.indexOf(':')) : '');
const pathOfKey = (k) => (k && k.indexOf(':') >= 0 ? k.slice(k.indexOf(':') + 1) : '');
const osOf = (id) => (C.dev(id).os === 'windows' ? 'windows' : 'linux');
const other = (side) => (side === 'L' ? 'R' : 'L');
const curPlace = (side) => REAL.get(st.places[side]) || null;

// ---- Start --------------------------------------------------------------------------------

export function init(shell) {
  C = shell;
  st = C.st;
  FL = C.FL;
  try {
    SORTS = P.readSorts(localStorage.getItem('vl.sort'));
    VIEWS = P.readViews(localStorage.getItem('vl.view'));
  } catch (_) {
    // No storage: the defaults.
  }
  for (const side of ['L', 'R']) st.pan[side].sort = SORTS[side];
  Object.assign(TRANSITIONS, {
    place: placeTransition,
    panSel: (s, c, side, fn) => fn(s.pan[side]),
    panView: (s, c, side, view) => {
      VIEWS[side] = P.VIEWS.includes(view) ? view : 'list';
    },
    panSort: (s, c, side, sort) => {
      s.pan[side].sort = sort;
      SORTS[side] = sort;
    },
  });
  thumbs = new P.Thumbs({
    call: (dev, path) => C.call('fs.thumb', dev, path),
    now: () => Date.now(),
    frame: (fn) => requestAnimationFrame(fn),
    redraw: () => C.draw(),
  });
  window.__vlThumbs = thumbs;  // read by the window tests that count what has been filled
  build();
  viewer = createViewer({
    root: $('#viewer'),
    call: (m, params) => C.call(m, ...params),
    libs: Promise.all([import('./lib/marked.js'), import('./lib/purify.js')])
      .then(([m, p]) => ({ Marked: m.Marked || m.marked, DOMPurify: p.default || p }), () => null),
    cursor: (side, name) => C.apply('panSel', side, (p) => {
      p.cur = name;
      p.anchor = name;
    }),
  });
  // The clipboard and native drags light up only where the program offers them.
  C.call('fs.clipGet').then(() => {
    HAS.clip = true;
  }, (e) => {
    HAS.clip = !/^모르는 메서드/.test(String(e && e.message));
  }).then(() => C.draw());
  C.call('fs.drag').then(() => {
    HAS.drag = true;
  }, (e) => {
    HAS.drag = !/^모르는 메서드/.test(String(e && e.message));
  });
}

function store(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (_) {
    // Storage refused: the choice lasts for the page's life.
  }
}

// The panes' inner parts, the command line and the F-key bar.
function build() {
  for (const side of ['L', 'R']) {
    const pane = paneEl(side);
    if (!pane) continue;
    pane.innerHTML =
      '<div class="pline"><input class="ppath" type="text" spellcheck="false">' +
      '<span class="pmask">*.*</span>' +
      '<span class="phist"><button type="button" class="hb" data-h="back" title="뒤로 (Alt+←)">‹</button>' +
      '<button type="button" class="hb" data-h="forward" title="앞으로 (Alt+→)">›</button>' +
      '<button type="button" class="hb" data-h="up" title="위로 (Alt+↑)">↑</button></span>' +
      '<span class="pviews"><button type="button" data-v="list" title="목록 (Ctrl+Shift+1)">≡</button>' +
      '<button type="button" data-v="grid" title="격자 (Ctrl+Shift+2)">▦</button>' +
      '<button type="button" data-v="rows" title="그림 줄 (Ctrl+Shift+3)">☰</button></span></div>' +
      '<div class="colhead"><span class="cn" data-c="name">Name</span><span class="ce" data-c="ext"><i class="grip" data-g="1"></i>Ext</span>' +
      '<span class="cs" data-c="size"><i class="grip" data-g="2"></i>Size</span><span class="cd" data-c="date"><i class="grip" data-g="3"></i>Date</span></div>' +
      '<div class="rows" tabindex="-1"><div class="rin"></div></div>' +
      '<div class="lost" hidden><div class="lt"></div><div class="lh"></div></div>' +
      '<div class="foot"></div>';
    wirePane(side, pane);
  }
  const files = $('#files');
  const panes = document.createElement('div');
  panes.id = 'panes';
  for (const p of Array.from(files.querySelectorAll('.pane'))) panes.appendChild(p);
  files.appendChild(panes);
  const cmd = document.createElement('div');
  cmd.id = 'cmdline';
  cmd.innerHTML = '<span class="cprompt"></span><input id="cmdin" type="text" spellcheck="false">';
  files.appendChild(cmd);
  const fk = document.createElement('div');
  fk.id = 'fkeys';
  files.appendChild(fk);
  wireCmd();
  fk.addEventListener('click', (e) => {
    const cell = e.target.closest('.fk');
    if (!cell || cell.classList.contains('off')) return;
    runAct(st.act, { act: cell.dataset.act });
  });
  document.addEventListener('dragover', dropOver);
  document.addEventListener('drop', dropIn);
  // The pointer left the window: an out event with nowhere it went.
  document.addEventListener('mouseout', (e) => {
    if (!e.relatedTarget) dragLeftWindow();
  });
}

// ---- Rows ---------------------------------------------------------------------------------

// The shown rows of a side in their order, or null while it shows no listing.
export function rows(side) {
  const pl = curPlace(side);
  if (!pl) return null;
  const base = S.showHidden ? pl.all : pl.vis;
  const sort = st.pan[side].sort || SORTS[side];
  const sig = (S.showHidden ? 'h' : 'v') + sort.key + sort.dir;
  if (!pl.sorted || pl.sorted.sig !== sig) pl.sorted = { sig, rows: P.sortRows(base, sort) };
  return pl.sorted.rows;
}

export function rowNames(side) {
  const r = rows(side);
  return r ? r.map((x) => x.nm) : null;
}

export function place(key) {
  const pl = REAL.get(key);
  return { id: devOfKey(key), nm: pathOfKey(key), real: pl ? pl.path : pathOfKey(key), free: pl ? pl.free : '' };
}

export const freeOf = (side) => (curPlace(side) || {}).free || '';

export function payloadPaths(side) {
  const r = rows(side);
  return r ? P.payload(r, st.pan[side]).map((x) => x.path) : [];
}

// ---- Places -------------------------------------------------------------------------------

function placeTransition(s, c, side, key, land, histStep) {
  const old = s.places[side];
  if (old) LASTDIR[side][devOfKey(old)] = pathOfKey(old);
  LASTDIR[side][devOfKey(key)] = pathOfKey(key);
  if (FL.explorer && !histStep && old && old !== key) {
    HIST[side].back.push(old);
    HIST[side].fwd = [];
  }
  s.places[side] = key;
  if (s.search && s.search.where === side) s.search = null;
  const p = s.pan[side];
  p.marks.clear();
  const names = rowNames(side) || [];
  p.cur = land && names.includes(land) ? land : names[0] || '';
  p.anchor = p.cur;
}

// Opens a place on a side: true, false (failed), or undefined when a newer request won.
// `taking`, when given, runs as the answer is taken, just before the place changes.
export async function openPlace(side, id, path, land, quietly, histStep, taking) {
  const n = ++REQ[side];
  if (!taking) NAV[side] = n;
  const before = devOfKey(st.places[side]) === id ? pathOfKey(st.places[side]) : '';
  let ans;
  try {
    ans = await C.call('fs.list', id, path, before);
  } catch (e) {
    if (NAV[side] === n) NAV[side] = 0;
    if (n !== REQ[side]) return undefined;
    if (!quietly) C.shown(e);
    return false;
  }
  if (NAV[side] === n) NAV[side] = 0;
  if (n !== REQ[side]) return undefined;
  if (!ans || typeof ans.path !== 'string') {
    if (!quietly) toast('목록을 못 읽었습니다');
    return false;
  }
  const os = osOf(id);
  const key = id + ':' + ans.path;
  REAL.set(key, { ...P.listingRows(ans, os), path: ans.path, free: P.freeText(ans), os });
  STAGED[side] = null;
  if (taking) taking();
  C.apply('place', side, key, land, histStep);
  C.quiet('fs.watch', id, side, ans.path);
  return true;
}

// Re-reads a place on every side that shows it, keeping cursors and marks. They are taken as the
// answer comes, not as the request goes, so what the person did meanwhile (Escape, a mark) stays.
export async function refreshPlace(key, quietly) {
  const sides = FL.sides.filter((s) => st.places[s] === key && !NAV[s]);
  if (!sides.length) return;
  const n = ++REFRESH;
  for (const s of sides) REFOWN[s] = n;
  const saved = {};
  const take = () => {
    for (const s of sides) {
      const p = st.pan[s];
      saved[s] = { cur: p.cur, anchor: p.anchor, marks: new Set(p.marks) };
    }
  };
  const ok = await openPlace(sides[0], devOfKey(key), pathOfKey(key), st.pan[sides[0]].cur, quietly, true, take);
  if (!ok) return;
  for (const s of sides) {
    if (REFOWN[s] !== n || st.places[s] !== key) continue;
    C.apply('panSel', s, (p) => {
      p.cur = saved[s].cur;
      p.anchor = saved[s].anchor;
      p.marks = saved[s].marks;
    });
  }
}

function refreshDistinct(keys, quietly) {
  for (const k of new Set(keys.filter(Boolean))) refreshPlace(k, !!quietly);
}

// Opens the folder a place key names (from the tree's folders and the start).
export function openKey(side, key, quietly) {
  return openPlace(side, devOfKey(key), pathOfKey(key), '', quietly);
}

export function enterDir(side, name) {
  if (panDev(side)) return undefined;
  const key = st.places[side];
  const id = devOfKey(key);
  const path = pathOfKey(key);
  const os = osOf(id);
  if (name === P.PARENT) {
    const up = P.parentOf(path, os);
    if (!up) {
      toast('여기가 꼭대기입니다');
      return undefined;
    }
    return openPlace(side, id, up.path, up.land);
  }
  return openPlace(side, id, P.childPath(path, name, os), '');
}

async function histStep(side, dir) {
  if (!FL.explorer || panDev(side)) return;
  const h = HIST[side];
  const from = dir === 'back' ? h.back : h.fwd;
  const to = dir === 'back' ? h.fwd : h.back;
  if (!from.length) return;
  const keep = { back: h.back.slice(), fwd: h.fwd.slice() };
  const key = from.pop();
  to.push(st.places[side]);
  const ok = await openPlace(side, devOfKey(key), pathOfKey(key), '', false, true);
  if (ok === false) {
    h.back = keep.back;
    h.fwd = keep.fwd;
    C.draw();
  }
}

function goUp(side) {
  enterDir(side, P.PARENT);
}

export function homeOf(id) {
  const d = C.dev(id);
  const pl = C.places(id);
  if (d.local) return (pl && pl.home) || d.home || '';
  return (pl && pl.home) || d.home || '';
}

// Opens a device in a panel: connected first when it is far and down; the side's last folder
// for it, else its home.
export async function devGo(id, side) {
  const d = C.dev(id);
  if (!d.id || (!d.local && !d.online)) return;
  if (d.tunnel === 'connecting' || C.connecting() === id) return;
  if (!d.local && d.tunnel !== true) {
    C.connectFor(d, side);
    return;
  }
  C.apply('mode', 'files', side);
  C.apply('focusPanel', side);
  const last = LASTDIR[side][id];
  const ok = await openPlace(side, id, last === undefined ? (d.local ? homeOf(id) : '') : last, '', true);
  if (ok === false) await openPlace(side, id, homeOf(id), '', false);
}

// The panel's device when it cannot be reached, else null.
export function panDev(side) {
  const key = st.places[side];
  if (!key) return null;
  const id = devOfKey(key);
  if (id === 'local') return null;
  const d = C.dev(id);
  if (!d.id) return { id, name: id, online: false, tunnel: false, ns: false };
  if (d.local) return null;
  if (d.tunnel !== true || d.ns) return d;
  return null;
}

function reconnect(side) {
  const d = panDev(side);
  if (!d) return;
  if (d.ns) {
    const now = Date.now();
    if (now - hurryAt < 1000) return;
    hurryAt = now;
    C.quiet('daemon.hurry');
    return;
  }
  devGo(d.id, side);
}

// ---- Events from the program --------------------------------------------------------------

export function fsChanged(ev) {
  const e = ev || {};
  for (const side of FL.sides) {
    const key = st.places[side];
    if (e.side === side && devOfKey(key) === e.dev && pathOfKey(key) === e.path) refreshPlace(key, true);
  }
}

export function front() {
  refreshDistinct(FL.sides.map((s) => st.places[s]), true);
}

export function xferEvent(p) {
  if (!p || typeof p !== 'object') return;
  const id = Number(p.id);
  if (ENDED.has(id)) return;
  if (p.state === 'ask') {
    askClash(id, p.ask);
    return;
  }
  if (p.state === 'end' || p.state === 'stop') XFERS.delete(id);
  else XFERS.set(id, P.withRate(XFERS.get(id), p, Date.now()));
  C.draw();
}

export function vclipMoved(ev) {
  const e = ev || {};
  if (e.err) toast('붙였지만 원본을 못 지웠습니다: ' + e.err);
  else toast((Number(e.n) || 0) + ' 개를 옮겼습니다');
  if (FILECLIP && FILECLIP.move) FILECLIP = null;
  refreshDistinct(FL.sides.filter((s) => devOfKey(st.places[s]) === e.dev).map((s) => st.places[s]));
}

// ---- Drawing ------------------------------------------------------------------------------

const FOLDER_PIC = '<svg class="fold" viewBox="0 0 24 18" aria-hidden="true"><path d="M1 3h8l2 2h12v12H1z"/></svg>';
const ITEM_H = { list: 20, rows: 40 };

function geometry(body, view) {
  if (view !== 'grid') return { itemH: ITEM_H[view] || 20, perLine: 1, tileW: 0 };
  const w = Math.max(116, body.clientWidth);
  const perLine = Math.max(1, Math.floor(w / 116));
  const tileW = Math.floor(w / perLine);
  return { itemH: Math.round(tileW * 0.75) + 26, perLine, tileW };
}

function picOf(id, r) {
  if (r[0] === 'dir') return FOLDER_PIC;
  const t = thumbs.get(id, r.path, r.mt);
  if (t && t !== 'wait' && t !== 'none') return `<img class="thumb" src="${A(t)}" alt="">`;
  return `<span class="extpic">${E(P.splitName(r.nm)[1].slice(0, 4).toUpperCase())}</span>`;
}

function rowHtml(side, id, r, i, g, view) {
  const p = st.pan[side];
  const cls = (r.nm === p.cur ? ' cur' : '') + (p.marks.has(r.nm) ? ' mark' : '') + (r[0] === 'dir' ? ' dir' : '');
  const line = Math.floor(i / g.perLine);
  if (view === 'grid') {
    const col = i % g.perLine;
    return `<div class="tile${cls}" data-n="${A(r.nm)}" style="top:${line * g.itemH}px;left:${col * g.tileW}px;width:${g.tileW}px;height:${g.itemH}px">` +
      `<div class="pic">${picOf(id, r)}</div><div class="tn">${E(r[0] === 'dir' ? r[1] : r.nm)}</div></div>`;
  }
  const ren = FILEREN && FILEREN.side === side && FILEREN.name === r.nm;
  const pic = view === 'rows' ? `<span class="pic">${picOf(id, r)}</span>` : '';
  const size = r[0] === 'dir' && r.sz >= 0 ? num(r.sz) : r[3];
  const cells = ren ? `<span class="cn cren"><input class="frename" type="text" spellcheck="false" value="${A(FILEREN.value)}"></span>`
    : `<span class="cn">${pic}<span class="nt">${E(r[1])}</span></span><span class="ce">${E(r[2])}</span>`;
  return `<div class="frow ${view}${cls}" data-n="${A(r.nm)}" style="top:${line * g.itemH}px;height:${g.itemH}px">` +
    cells + `<span class="cs">${E(size)}</span><span class="cd">${E(r[4])}</span></div>`;
}

export function draw() {
  if (!C) return;
  document.body.classList.toggle('cmdfocus', st.focus === 'cmd');
  for (const side of FL.sides) drawPane(side);
  drawCmd();
  drawFkeys();
  if (st.mode === 'files' && !viewer.shown() && !askOpen() && !popupOpen() && !FILEREN) {
    const a = document.activeElement;
    const cmd = $('#cmdin');
    const typing = a && a !== cmd && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA');
    if (cmd && !typing && st.focus !== 'tree' && a !== cmd) cmd.focus({ preventScroll: true });
  }
}

function drawPane(side) {
  const pane = paneEl(side);
  if (!pane) return;
  const key = st.places[side];
  const id = devOfKey(key);
  const d = C.dev(id);
  const pl = curPlace(side);
  const view = VIEWS[side];
  pane.dataset.view = view;
  pane.classList.toggle('loaded', !!pl);
  const input = pane.querySelector('.ppath');
  if (document.activeElement !== input) input.value = pl ? P.placeText(d.id ? d : { name: id }, pl.path) : '';
  for (const b of pane.querySelectorAll('.pviews button')) b.classList.toggle('on', b.dataset.v === view);
  const h = HIST[side];
  const hb = (n) => pane.querySelector(`.hb[data-h="${n}"]`);
  hb('back').disabled = !h.back.length;
  hb('forward').disabled = !h.fwd.length;
  hb('up').disabled = !pl || !P.parentOf(pl.path, pl.os);
  drawHead(side, pane);
  drawBody(side, pane, id, view);
  drawLost(side, pane);
  drawFoot(side, pane, id, pl);
}

function drawHead(side, pane) {
  const sort = st.pan[side].sort || SORTS[side];
  for (const c of pane.querySelectorAll('.colhead > span')) {
    const on = c.dataset.c === sort.key;
    c.classList.toggle('sorted', on);
    c.dataset.arrow = on ? (sort.dir === 1 ? '↑' : '↓') : '';
  }
  const body = pane.querySelector('.rows');
  const bar = body.offsetWidth - body.clientWidth;
  const head = pane.querySelector('.colhead');
  if (head.style.paddingRight !== bar + 'px') head.style.paddingRight = bar + 'px';
}

function drawBody(side, pane, id, view) {
  const body = pane.querySelector('.rows');
  const inner = body.querySelector('.rin');
  const rs = rows(side) || [];
  const g = geometry(body, view);
  const lines = Math.ceil(rs.length / g.perLine);
  const height = lines * g.itemH + 'px';
  if (inner.style.height !== height) inner.style.height = height;
  scrollToCursor(side, body, rs, g);
  const top = body.scrollTop;
  const H = body.clientHeight || 400;
  const margin = view === 'list' ? 20 : 3;
  const first = Math.max(0, Math.floor(top / g.itemH) - margin) * g.perLine;
  const last = Math.min(rs.length, (Math.ceil((top + H) / g.itemH) + margin) * g.perLine);
  body.dataset.first = String(first);
  body.dataset.last = String(last);
  const shown = [];
  for (let i = first; i < last; i++) shown.push(i);
  list(inner, shown, (i) => rs[i].nm, (i) => rowHtml(side, id, rs[i], i, g, view));
  if (view !== 'list') {
    const [a, b] = P.thumbRange(top, H, g.itemH, g.perLine);
    thumbs.want(id, rs.slice(a, Math.min(b, rs.length)));
  }
  if (FILEREN && FILEREN.side === side && FILEREN.fresh) {
    const input = inner.querySelector('input.frename');
    if (input) {
      FILEREN.fresh = false;
      input.focus();
      const [s, e] = P.renameSelection(FILEREN.name, FILEREN.dir);
      input.setSelectionRange(s, e);
    }
  }
}

// Scrolls the cursor row into view, but only when the cursor's row, its text or the place changed.
function scrollToCursor(side, body, rs, g) {
  const p = st.pan[side];
  const i = rs.findIndex((r) => r.nm === p.cur);
  const seen = st.places[side] + '\u0000' + p.cur + '\u0000' + i;
  if (seen === SEEN[side] || i < 0) return;
  SEEN[side] = seen;
  const y = Math.floor(i / g.perLine) * g.itemH;
  const H = body.clientHeight;
  if (y < body.scrollTop) body.scrollTop = y;
  else if (y + g.itemH > body.scrollTop + H) body.scrollTop = y + g.itemH - H;
}

function drawLost(side, pane) {
  const d = panDev(side);
  const box = pane.querySelector('.lost');
  box.hidden = !d;
  if (!d) return;
  const w = P.lostText({
    asked: C.gotoSide() === side, connecting: d.tunnel === 'connecting' || C.connecting() === d.id,
    failed: C.goFail() === side, online: d.online, noSignal: d.ns,
  });
  box.querySelector('.lt').textContent = w.title;
  box.querySelector('.lh').textContent = w.hint;
}

function xferFor(id, pl) {
  if (!pl) return null;
  for (const x of XFERS.values()) if (x.dev === id && P.samePath(x.dst, pl.path)) return x;
  return null;
}

function drawFoot(side, pane, id, pl) {
  const foot = pane.querySelector('.foot');
  if (st.search && st.search.where === side) {
    list(foot, [1], () => 'qs', () =>
      `<div class="qs"><span>Search:</span><input class="qsin" type="text" readonly value="${A(st.search.text)}"></div>`);
    foot.classList.remove('xfer');
    return;
  }
  const x = xferFor(id, pl);
  if (x) {
    const f = P.xferFoot(x);
    foot.classList.add('xfer');
    foot.style.setProperty('--pct', f.pct + '%');
    list(foot, [1], () => 'x', () => `<span class="ft">${E(f.text)}</span>`);
    return;
  }
  foot.classList.remove('xfer');
  const rs = rows(side) || [];
  list(foot, [1], () => 'sum', () => `<span class="ft">${E(pl ? P.summary(rs, st.pan[side].marks) : '')}</span>`);
}

function drawCmd() {
  const box = $('#cmdline');
  if (!box) return;
  const key = st.places[st.act];
  const d = C.dev(devOfKey(key));
  box.querySelector('.cprompt').textContent = P.promptText(d.name || devOfKey(key), place(key).real);
}

function drawFkeys() {
  const box = $('#fkeys');
  if (!box) return;
  const d = C.dev(devOfKey(st.places[st.act]));
  const cells = P.fkeyCells(FL, !(d.can && d.can.term) || !FL.sessions);
  list(box, cells, (c) => c.key, (c) =>
    `<span class="fk${c.off ? ' off' : ''}" data-act="${c.act}"><b>${c.key}</b>${E(c.word)}</span>`);
}

// ---- Keys ---------------------------------------------------------------------------------

// Whether a key press belongs to an input of the panels that keeps its keys (path line, rename).
export function typingIn(el) {
  return !!(el && el.classList && (el.classList.contains('ppath') || el.classList.contains('frename')));
}

// A key the shell's table left; true when the panels took it.
export function keyDown(e) {
  if (st.mode !== 'files') return false;
  if (viewer.shown()) {
    if (viewer.key(e)) {
      e.preventDefault();
      return true;
    }
    return false;
  }
  if (st.focus === 'cmd') return cmdKey(e);
  const side = st.focus;
  if (side !== 'L' && side !== 'R') return false;
  const body = paneEl(side).querySelector('.rows');
  const a = P.panelKey(e, { explorer: FL.explorer, view: VIEWS[side], perLine: geometry(body, VIEWS[side]).perLine });
  if (!a) return false;
  if (a.act === 'type') {
    C.apply('focus', 'cmd');
    const cmd = $('#cmdin');
    if (document.activeElement !== cmd) cmd.focus();
    return true;  // the key itself lands in the input
  }
  e.preventDefault();
  runAct(side, a);
  return true;
}

// Actions of the shell's key table that belong to the panels.
export function shellAct(a) {
  const side = FL.explorer ? 'L' : st.act;
  switch (a.act) {
    case 'panelView': return setView(side, a.view);
    case 'marksClear': return C.apply('panSel', st.focus, P.selClear);
    case 'back':
    case 'forward': return histStep('L', a.act);
    case 'up': return goUp('L');
    case 'xferStop': return xferStop();
    default: return undefined;
  }
}

export function xferShown() {
  return FL.sides.some((s) => xferFor(devOfKey(st.places[s]), curPlace(s)));
}

export function marksOn(side) {
  return !!st.pan[side] && st.pan[side].marks.size > 0;
}

function xferStop() {
  for (const s of [st.act, other(st.act)]) {
    const x = xferFor(devOfKey(st.places[s]), curPlace(s));
    if (x) {
      C.quiet('fs.xfer.stop', x.id);
      return;
    }
  }
}

function setView(side, view) {
  C.apply('panView', side, view);
  store('vl.view', VIEWS);
}

function setSort(side, key) {
  C.apply('panSort', side, P.sortBy(st.pan[side].sort || SORTS[side], key));
  store('vl.sort', SORTS);
}

function move(side, a) {
  const names = rowNames(side) || [];
  C.apply('panSel', side, (p) => P.selMove(p, names, { by: a.by, to: a.to === Infinity ? names.length - 1 : a.to, shift: a.shift }));
  askSizes(side);
}

// Runs a panel action; the lost panel takes only Enter (reconnect) and Escape (abandon).
function runAct(side, a) {
  const lost = panDev(side);
  if (lost) {
    if (a.act === 'enter') reconnect(side);
    else if (a.act === 'clear' && C.gotoSide() === side) C.abandon();
    else if (a.act === 'pick') pickDevice(a.side);
    else if (a.act === 'other') C.apply('focusPanel', other(side));
    else if (a.act === 'toTree') C.apply('focus', 'tree', 'actDev');
    return;
  }
  const names = () => rowNames(side) || [];
  switch (a.act) {
    case 'move': return move(side, a);
    case 'toggle':
      C.apply('panSel', side, P.selToggle);
      return askSizes(side);
    case 'range':
      C.apply('panSel', side, (p) => P.selRange(p, names()));
      return askSizes(side);
    case 'all':
      C.apply('panSel', side, (p) => P.selAll(p, names()));
      return askSizes(side);
    case 'clear': return C.apply('panSel', side, P.selClear);
    case 'parent': return goUp(side);
    case 'back': return histStep(side, 'back');
    case 'enter': return enterRow(side, false);
    case 'openHere': return openHere(side, curRow(side));
    case 'other': return C.apply('focusPanel', other(side));
    case 'toTree': return C.apply('focus', 'tree', 'actDev');
    case 'pick': return pickDevice(a.side);
    case 'sort': return setSort(side, a.key);
    case 'search': return searchOpen(side, a.letter);
    case 'copy': return copyMove(side, false);
    case 'moveFiles': return copyMove(side, true);
    case 'rename': return renameStart(side);
    case 'delete': return deleteFiles(side, !!a.permanent);
    case 'mkdir': return mkdir(side);
    case 'view': return view(side);
    case 'web': return openWeb('');
    case 'clipCopy': return clipPut(side, false);
    case 'clipCut': return clipPut(side, true);
    case 'paste': return paste(side);
    case 'sessHere': {
      const pl = curPlace(side);
      return pl ? C.sessHere(devOfKey(st.places[side]), pl.path) : undefined;
    }
    default:
      // 'none' is a key the panel swallows.
      return undefined;
  }
}

const curRow = (side) => (rows(side) || []).find((r) => r.nm === st.pan[side].cur) || null;

// ---- Quick search (explorer) --------------------------------------------------------------

function searchMatches(side, text) {
  const t = text.toLowerCase();
  return (rows(side) || []).filter((r) => r.nm !== P.PARENT && r.nm.toLowerCase().startsWith(t));
}

export function searchOpen(side, letter) {
  const s = side || st.focus;
  if (s !== 'L' && s !== 'R') return false;
  if (letter && !searchMatches(s, letter).length) return true;
  C.apply('searchOpen', s, '');
  if (letter) searchType(s, letter);
  return true;
}

function searchType(side, text) {
  const m = searchMatches(side, text);
  if (!m.length) return;
  C.apply('searchType', text);
  if (!m.some((r) => r.nm === st.pan[side].cur)) C.apply('panSel', side, (p) => {
    p.cur = m[0].nm;
    p.anchor = p.cur;
  });
}

// A key while a panel's quick search is open.
export function searchKey(key) {
  const side = st.search.where;
  const s = st.search;
  if (key === 'Escape') return C.apply('searchClose');
  if (key === 'Enter') {
    C.apply('searchClose');
    return enterRow(side, false);
  }
  if (key === 'Backspace') return C.apply('searchType', s.text.slice(0, -1));
  if (key === 'ArrowUp' || key === 'ArrowDown') {
    const m = searchMatches(side, s.text).map((r) => r.nm);
    const i = m.indexOf(st.pan[side].cur);
    const j = Math.max(0, Math.min(m.length - 1, i + (key === 'ArrowUp' ? -1 : 1)));
    if (m.length) C.apply('panSel', side, (p) => {
      p.cur = m[j];
      p.anchor = p.cur;
    });
    return undefined;
  }
  if (key.length === 1) searchType(side, s.text + key);
  return undefined;
}

// ---- Command line -------------------------------------------------------------------------

function wireCmd() {
  const input = $('#cmdin');
  input.addEventListener('focus', () => {
    if (st.focus === 'tree' && st.mode === 'files') C.apply('focusBack');
  });
  input.addEventListener('mousedown', () => {
    if (st.focus !== 'cmd') C.apply('focus', 'cmd');
  });
  // Text that reached the line by any way (typed, pasted) gives it the keys.
  input.addEventListener('input', () => {
    if (st.focus !== 'cmd' && st.mode === 'files') C.apply('focus', 'cmd');
  });
}

function cmdKey(e) {
  const input = $('#cmdin');
  if (e.key === 'Escape') {
    e.preventDefault();
    input.value = '';
    C.apply('focusBack');
    return true;
  }
  if (e.key === 'Enter' && !e.isComposing) {
    e.preventDefault();
    cmdEnter(input);
    return true;
  }
  return false;
}

function cmdEnter(input) {
  const d = C.dev(devOfKey(st.places[st.act]));
  const r = P.cmdRule(input.value, { sessions: FL.sessions, dev: d.id ? d : null });
  input.value = '';
  if (r.act === 'shell') {
    // A command for this PC: a new session in the panel's folder, named and started with it.
    const pl = curPlace(st.act);
    C.newSessionAt('local', r.text, pl ? pl.path : '', r.text);
    return;
  }
  C.apply('focusBack');
  if (r.act === 'web') openWeb(r.text);
  else if (r.act === 'path') goByPath(r.text);
  else if (r.act === 'say') toast(r.text);
}

export function goByPath(text) {
  const side = st.act;
  const o = other(side);
  const act = { dev: C.dev(devOfKey(st.places[side])), path: curPlace(side) ? curPlace(side).path : '' };
  const oth = FL.sides.includes(o) && curPlace(o) ? { dev: C.dev(devOfKey(st.places[o])), path: curPlace(o).path } : null;
  const g = P.goByPath(text, { act, other: oth, devices: C.devices(), home: homeOf });
  if (g.err) {
    toast(g.err);
    return undefined;
  }
  if (!g.dev || !g.dev.id) return undefined;
  if (!g.dev.local && g.dev.tunnel !== true) {
    LASTDIR[side][g.dev.id] = g.path;
    return devGo(g.dev.id, side);
  }
  return openPlace(side, g.dev.id, g.path, '');
}

// ---- Device picker ------------------------------------------------------------------------

export function pickDevice(side) {
  if (!FL.sides.includes(side)) return;
  const cell = $(`#devrow .devcell[data-side="${side}"]`) || paneEl(side);
  const r = cell.getBoundingClientRect();
  const cur = devOfKey(st.places[side]) || 'local';
  const devs = C.devices().filter((d) => d.can && d.can.files);
  const items = devPickItems(cur, (id) => devGo(id, side), devs, C.devDot, C.devInfo);
  openMenu({ x: r.left, y: r.bottom }, items, { keys: true, anchor: true, cls: 'devpick', cur: Math.max(0, devs.findIndex((d) => d.id === cur)) });
}

// ---- Pointer ------------------------------------------------------------------------------

function rowAt(side, target) {
  const el = target.closest && target.closest('.frow, .tile');
  if (!el) return null;
  return (rows(side) || []).find((r) => r.nm === el.getAttribute('data-n')) || null;
}

function wirePane(side, pane) {
  const body = pane.querySelector('.rows');
  body.addEventListener('scroll', () => {
    const g = geometry(body, VIEWS[side]);
    const first = Number(body.dataset.first || 0);
    const last = Number(body.dataset.last || 0);
    const top = Math.floor(body.scrollTop / g.itemH) * g.perLine;
    const bottom = Math.ceil((body.scrollTop + body.clientHeight) / g.itemH) * g.perLine;
    const n = (rows(side) || []).length;
    if (top < first || bottom > Math.min(last, n) || VIEWS[side] !== 'list') {
      drawBody(side, paneEl(side), devOfKey(st.places[side]), VIEWS[side]);
    }
  });
  body.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.classList.contains('frename')) return;
    C.apply('focusPanel', side);
    const r = rowAt(side, e.target);
    if (!r || panDev(side)) return;
    const names = rowNames(side) || [];
    C.apply('panSel', side, (p) => P.selClick(p, names, r.nm, { shift: e.shiftKey, ctrl: e.ctrlKey }));
    askSizes(side);
    drag = { side, x: e.clientX, y: e.clientY, on: false, left: false };
  });
  body.addEventListener('dblclick', (e) => {
    const r = rowAt(side, e.target);
    if (r && !panDev(side)) enterRow(side, false);
  });
  body.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    if (st.mode !== 'files' || viewer.shown() || panDev(side)) return;
    const r = rowAt(side, e.target);
    C.apply('focusPanel', side);
    if (r) {
      C.apply('panSel', side, (p) => {
        if (!p.marks.has(r.nm)) p.marks.clear();
        p.cur = r.nm;
        p.anchor = r.nm;
      });
    }
    const onRow = !!r && r.nm !== P.PARENT;
    const pin = onRow && r[0] === 'dir' ? { shown: C.canPin(), pinned: C.isPinned(devOfKey(st.places[side]), r.path) } : null;
    const items = P.panelMenu(onRow, FL.explorer, pin)
      .filter((it) => it === '-' || HAS.clip || !['clipCopy', 'clipCut', 'paste'].includes(it.act));
    const tidy = items.filter((it, i) => it !== '-' || (i > 0 && i < items.length - 1 && items[i - 1] !== '-'));
    if (!tidy.length) return;
    openMenu({ x: e.clientX, y: e.clientY }, tidy.map((it) => (it === '-' ? it : {
      ...it, run: () => (it.act === 'pin' ? C.pin(devOfKey(st.places[side]), r) : runAct(side, { act: it.act })),
    })), { keys: true });
  });
  body.addEventListener('keydown', (e) => {
    if (!FILEREN || !e.target.classList.contains('frename')) return;
    e.stopPropagation();
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      renameCommit(e.target.value);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      renameEnd();
    }
  });
  body.addEventListener('input', (e) => {
    if (FILEREN && e.target.classList.contains('frename')) FILEREN.value = e.target.value;
  });
  body.addEventListener('focusout', (e) => {
    if (!FILEREN || !e.target.classList.contains('frename')) return;
    const ren = FILEREN;
    setTimeout(() => {
      if (FILEREN !== ren || !document.hasFocus()) return;
      const a = document.activeElement;
      if (a && a.classList && a.classList.contains('frename')) return;
      renameCommit(ren.value);
    }, 0);
  });
  const head = pane.querySelector('.colhead');
  head.addEventListener('click', (e) => {
    const c = e.target.closest('[data-c]');
    if (!c || e.target.classList.contains('grip') || head.dataset.dragged === '1') {
      head.dataset.dragged = '';
      return;
    }
    setSort(side, c.dataset.c);
  });
  head.addEventListener('pointerdown', (e) => {
    const grip = e.target.closest('.grip');
    if (!grip) return;
    e.preventDefault();
    const col = Number(grip.dataset.g);
    if (!st.colw) {
      const w = ['.cn', '.ce', '.cs', '.cd'].map((s) => head.querySelector(s).getBoundingClientRect().width);
      st.colw = w;
    }
    const start = st.colw.slice();
    const x0 = e.clientX;
    document.body.classList.add('colrz');
    const guide = document.createElement('div');
    guide.className = 'colguide';
    document.body.appendChild(guide);
    const mv = (m) => {
      st.colw = P.colResize(start, col, m.clientX - x0);
      guide.style.left = m.clientX + 'px';
      applyColw();
    };
    const up = () => {
      document.removeEventListener('pointermove', mv);
      document.removeEventListener('pointerup', up);
      document.body.classList.remove('colrz');
      guide.remove();
      head.dataset.dragged = '1';
      setTimeout(() => {
        head.dataset.dragged = '';
      }, 0);
    };
    document.addEventListener('pointermove', mv);
    document.addEventListener('pointerup', up);
  });
  const input = pane.querySelector('.ppath');
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      const t = input.value.trim();
      if (/^https?:\/\//i.test(t)) openWeb(t);
      input.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      input.blur();
      C.apply('focusPanel', side);
    }
  });
  pane.querySelector('.pviews').addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (b) setView(side, b.dataset.v);
  });
  pane.querySelector('.phist').addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.h === 'up') goUp(side);
    else histStep(side, b.dataset.h);
  });
}

// Column widths apply to both panels; Name takes what is left.
function applyColw() {
  const w = st.colw;
  const root = document.documentElement.style;
  root.setProperty('--cw-ext', w[1] + 'px');
  root.setProperty('--cw-size', w[2] + 'px');
  root.setProperty('--cw-date', w[3] + 'px');
}

document.addEventListener('mousemove', (e) => {
  if (drag) drag.shift = e.shiftKey;
  if (!drag || drag.on) {
    if (drag && drag.on) dragOver(e);
    return;
  }
  if (e.buttons !== 1) {
    drag = null;
    return;
  }
  if (Math.abs(e.clientX - drag.x) + Math.abs(e.clientY - drag.y) >= P.DRAG_START_PX) {
    drag.on = true;
    dragOver(e);
  }
});

function dragTarget(e) {
  const pane = e.target.closest && e.target.closest('.pane');
  return pane ? pane.dataset.side : '';
}

function dragOver(e) {
  const t = dragTarget(e);
  const ok = t && t !== drag.side && FL.sides.includes(t) && !panDev(t) && !panDev(drag.side);
  document.body.classList.add('dragx');
  document.body.classList.toggle('dcopy', !!ok && !e.shiftKey);
  document.body.classList.toggle('dmove', !!ok && e.shiftKey);
  document.body.classList.toggle('dnone', !ok);
}

function dragEnd() {
  document.body.classList.remove('dragx', 'dcopy', 'dmove', 'dnone');
  drag = null;
}

document.addEventListener('mouseup', async (e) => {
  if (!drag) return;
  const d = drag;
  dragEnd();
  if (!d.on) return;
  const t = dragTarget(e);
  if (!t || t === d.side || !FL.sides.includes(t) || panDev(t) || panDev(d.side)) return;
  const paths = payloadPaths(d.side);
  if (!paths.length) {
    toast('끌 것이 없습니다');
    return;
  }
  const move = e.shiftKey;
  try {
    const ans = await transfer(devOfKey(st.places[d.side]), paths, devOfKey(st.places[t]), curPlace(t).path, move, '');
    toast(P.dropDone(ans, move));
    refreshDistinct(move ? [st.places[t], st.places[d.side]] : [st.places[t]]);
  } catch (err) {
    C.shown(err);
  }
});

// Out of the window during a drag: far files are staged first; here files go as a native drag.
async function dragLeftWindow() {
  if (!drag || !drag.on || drag.left || !HAS.drag) return;
  drag.left = true;
  const side = drag.side;
  const key = st.places[side];
  const id = devOfKey(key);
  const paths = payloadPaths(side);
  const move = !!drag.shift;
  dragEnd();
  if (!paths.length) return;
  let local = paths;
  if (id !== 'local') {
    const s = STAGED[side];
    if (s && s.key === key && s.paths.length === paths.length) local = s.paths;
    else {
      toast(paths.length + ' 개를 내려받는 중입니다… 받으면 다시 끌어 주세요');
      try {
        const got = await Promise.all(paths.map((p) => C.call('fs.stage', id, p)));
        if (st.places[side] === key) STAGED[side] = { key, paths: got.map((g) => g.path) };
        toast('받았습니다 — 다시 끌면 나갑니다');
      } catch (err) {
        C.shown(err);
      }
      return;
    }
  }
  try {
    const r = await C.call('fs.drag', local, move);
    if (r === 'moved') {
      toast(local.length + ' 개를 옮겼습니다');
      refreshPlace(key, false);
    } else if (r === 'copied') toast(local.length + ' 개를 복사했습니다');
  } catch (err) {
    toast('끌지 못했습니다: ' + (err && err.message ? err.message : String(err)));
  }
}

// Files dragged in from outside: onto a panel with a place or a tree row the shell names.
function dropTarget(e) {
  if (!e.dataTransfer || !Array.from(e.dataTransfer.types || []).includes('Files')) return null;
  const t = dragTarget(e);
  if (t && FL.sides.includes(t) && curPlace(t) && !panDev(t)) return { side: t, dev: devOfKey(st.places[t]), path: curPlace(t).path };
  return C.treeDrop(e.target);
}

function dropOver(e) {
  if (drag) return;
  const t = dropTarget(e);
  if (!e.dataTransfer) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = t ? (e.shiftKey ? 'move' : 'copy') : 'none';
}

async function dropIn(e) {
  if (drag) return;
  const t = dropTarget(e);
  e.preventDefault();
  if (!t) return;
  const files = Array.from(e.dataTransfer.files || []);
  const move = e.shiftKey;
  try {
    if (!t.path && t.home) {
      toast('그 기기의 기본 위치를 모릅니다');
      return;
    }
    const paths = await window.vantrelDropPaths(files);
    const ans = await transfer('local', paths, t.dev, t.path, move, '');
    toast(P.dropDone(ans, move));
    const k = FL.sides.map((s) => st.places[s]).find((key) => devOfKey(key) === t.dev && P.samePath(pathOfKey(key), t.path));
    if (k) refreshPlace(k, false);
  } catch (err) {
    C.shown(err);
  }
}

// ---- File actions -------------------------------------------------------------------------

// The answer comes when the transfer has ended: its record goes then too, and a progress event
// that comes later is not taken, so a lost or late "end" never leaves a foot line (or Escape)
// to a transfer that is over.
function transfer(from, paths, to, dst, move, base) {
  const id = nextXferId++;
  const over = () => {
    ENDED.add(id);
    if (XFERS.delete(id)) C.draw();
  };
  return C.call('fs.transfer', from, paths, to, dst, move, base, id).then((ans) => {
    over();
    return ans;
  }, (e) => {
    over();
    throw e;
  });
}

function bothUp() {
  return !FL.sides.some((s) => panDev(s));
}

async function copyMove(side, move) {
  if (FL.explorer || !bothUp()) return;
  const rs = P.payload(rows(side) || [], st.pan[side]);
  if (!rs.length) {
    toast('고른 것이 없습니다');
    return;
  }
  const o = other(side);
  const oPl = curPlace(o);
  const odev = C.dev(devOfKey(st.places[o]));
  const q = P.copyQuestion(rs, move, { dev: odev, path: oPl ? oPl.path : '' });
  const to = await askBox(q);
  if (to === null || !to.trim()) return;
  const from = st.places[side];
  const toKey = st.places[o];
  try {
    const ans = await transfer(devOfKey(from), rs.map((r) => r.path), devOfKey(toKey), to.trim(), move, curPlace(side).path);
    toast(P.copyDone(ans, move));
    refreshDistinct([from, toKey]);
  } catch (e) {
    C.shown(e);
  }
}

async function askClash(id, ask) {
  const v = await askBox(P.clashQuestion(ask));
  C.quiet('fs.xfer.answer', id, v === null ? 'cancel' : v);
}

function renameStart(side) {
  const r = curRow(side);
  if (!r || r.nm === P.PARENT || panDev(side)) return;
  if (st.search) C.apply('searchClose');
  FILEREN = { side, name: r.nm, dir: r[0] === 'dir', value: r.nm, fresh: true, path: r.path };
  C.draw();
}

function renameEnd() {
  const side = FILEREN ? FILEREN.side : st.act;
  FILEREN = null;
  C.apply('focusPanel', side);
}

async function renameCommit(value) {
  const ren = FILEREN;
  if (!ren) return;
  const name = String(value).trim();
  if (!name || name === ren.name) {
    renameEnd();
    return;
  }
  const key = st.places[ren.side];
  try {
    await C.call('fs.rename', devOfKey(key), ren.path, name);
  } catch (e) {
    C.shown(e);
    const input = paneEl(ren.side).querySelector('input.frename');
    if (input && FILEREN === ren) input.focus();
    return;
  }
  if (FILEREN !== ren) return;
  FILEREN = null;
  C.apply('focusPanel', ren.side);
  await openPlace(ren.side, devOfKey(key), pathOfKey(key), name, false, true);
  refreshDistinct(FL.sides.filter((s) => s !== ren.side && st.places[s] === key).map((s) => st.places[s]));
}

async function deleteFiles(side, shift) {
  const rs = P.payload(rows(side) || [], st.pan[side]);
  if (!rs.length) {
    toast('고른 것이 없습니다');
    return;
  }
  const id = devOfKey(st.places[side]);
  const pl = C.places(id);
  const trash = !!((pl && pl.trash) || C.dev(id).trash);
  const q = P.deleteQuestion(rs, shift, trash);
  const ok = await askBox({ title: q.title, lines: q.lines, ok: q.ok });
  if (ok === null) return;
  try {
    const ans = await C.call('fs.delete', id, rs.map((r) => r.path), q.permanent);
    toast(P.deleteDone(ans));
  } catch (e) {
    C.shown(e);
  }
  refreshPlace(st.places[side], false);
}

async function mkdir(side) {
  const key = st.places[side];
  const pl = curPlace(side);
  if (!pl) return;
  const d = C.dev(devOfKey(key));
  const name = await askBox(P.mkdirQuestion(P.placeText(d, pl.path)));
  if (name === null || !name.trim()) return;
  try {
    const ans = await C.call('fs.mkdir', devOfKey(key), pl.path, name.trim());
    const made = ans && ans.name ? ans.name : name.trim();
    await openPlace(side, devOfKey(key), pl.path, made, false, true);
  } catch (e) {
    C.shown(e);
  }
}

function enterRow(side, forceHere) {
  const r = curRow(side);
  if (!r) {
    toast('열 것이 없습니다');
    return undefined;
  }
  if (r[0] === 'dir') return enterDir(side, r.nm);
  const kind = viewerKindOf(r.nm);
  if (!forceHere && kind && r.sz <= VIEW_MAX[kind]) return openViewer(side, r, kind);
  return openHere(side, r);
}

function view(side) {
  const r = curRow(side);
  if (!r || r[0] === 'dir') return undefined;
  const kind = viewerKindOf(r.nm);
  if (!kind) {
    toast(r.nm + ' 은 내장 뷰어가 없습니다 — Shift+Enter 로 여십시오');
    return undefined;
  }
  if (r.sz > VIEW_MAX[kind]) return openHere(side, r);
  return openViewer(side, r, kind);
}

function openViewer(side, r, kind) {
  const pl = curPlace(side);
  const entries = (rows(side) || []).filter((x) => x.nm !== P.PARENT).map((x) => ({ name: x.nm, dir: x[0] === 'dir' }));
  viewer.open({ kind, name: r.nm, dev: devOfKey(st.places[side]), path: r.path, side }, { entries, dir: pl.path });
}

export function openWeb(url) {
  const d = C.dev(C.webDev());
  viewer.open({ kind: 'web', name: '', dev: d.name || '', path: '', side: '', url: url || '' });
  const input = $('#viewer .vaddr');
  if (input && !url) input.focus();
}

async function openHere(side, r) {
  if (!r || r.nm === P.PARENT) {
    toast('열 것이 없습니다');
    return;
  }
  if (r[0] === 'dir') {
    enterDir(side, r.nm);
    return;
  }
  const id = devOfKey(st.places[side]);
  try {
    if (id === 'local') {
      await C.call('fs.open', r.path);
      return;
    }
    toast(r.nm + ' 을 내려받는 중입니다…');
    const s = await C.call('fs.stage', id, r.path);
    await C.call('fs.open', s.path);
    if (s.copy) toast(r.nm + ' 은 사본입니다 — 고친 것은 ' + C.dev(id).name + ' 로 안 올라갑니다');
  } catch (e) {
    C.shown(e);
  }
}

export function viewerShown() {
  return !!viewer && viewer.shown();
}

export function closeViewer() {
  if (viewer) viewer.close();
}

// ---- Folder sizes -------------------------------------------------------------------------

function askSizes(side) {
  const key = st.places[side];
  const id = devOfKey(key);
  for (const r of rows(side) || []) {
    if (r[0] !== 'dir' || r.nm === P.PARENT || !st.pan[side].marks.has(r.nm) || r.sz !== -1) continue;
    const k = id + '\u0000' + r.path;
    if (SIZING.has(k) || SIZE_FAILED.has(k)) continue;
    SIZING.add(k);
    C.call('fs.size', id, r.path).then((ans) => {
      r.sz = Number(ans && ans.size) || 0;
      r[3] = num(r.sz);
    }, () => {
      r.sz = -2;
      SIZE_FAILED.add(k);
    }).then(() => {
      SIZING.delete(k);
      C.draw();
    });
  }
}

// ---- File clipboard -----------------------------------------------------------------------

async function clipPut(side, move) {
  if (!HAS.clip) return;
  const rs = P.payload(rows(side) || [], st.pan[side]);
  if (!rs.length) return;
  const key = st.places[side];
  const id = devOfKey(key);
  const clip = { key, dev: id, dir: curPlace(side).path, paths: rs.map((r) => r.path), move, seq: 0, outside: false };
  FILECLIP = clip;
  toast(rs.length + ' 개를 ' + (move ? '잘라 냈습니다' : '복사해 두었습니다'));
  try {
    const ans = id === 'local'
      ? await C.call('fs.clipPut', clip.paths, move)
      : await C.call('fs.clipPutFar', id, rs.map((r) => ({ path: r.path, dir: r[0] === 'dir', size: r.sz > 0 ? r.sz : 0, mtime: r.mt })), move);
    if (FILECLIP === clip && ans) clip.seq = Number(ans.seq) || 0;
  } catch (e) {
    C.shown(e);
  }
}

async function paste(side) {
  if (!HAS.clip || panDev(side)) return;
  let clip = FILECLIP;
  try {
    const got = await C.call('fs.clipGet');
    if (got && Array.isArray(got.paths) && got.paths.length && (!clip || Number(got.seq) !== clip.seq)) {
      const first = String(got.paths[0]);
      const cut = Math.max(first.lastIndexOf('/'), first.lastIndexOf('\\'));
      clip = { dev: 'local', dir: cut > 0 ? first.slice(0, cut) : '/', paths: got.paths, move: !!got.move, seq: Number(got.seq) || 0, outside: true };
    }
  } catch (_) {
    // The system clipboard could not be read: the page's own clip stands.
  }
  if (!clip) {
    toast('붙일 것이 없습니다');
    return;
  }
  const key = st.places[side];
  try {
    const ans = await transfer(clip.dev, clip.paths, devOfKey(key), curPlace(side).path, clip.move, clip.dir);
    toast(P.dropDone(ans, clip.move));
    if (clip.move && clip === FILECLIP) FILECLIP = null;
    refreshPlace(key, false);
  } catch (e) {
    C.shown(e);
  }
}

