// The main page: start-up, the page state and its drawing, the side panel with the device tree,
// the status bar, the keyboard and pointer, and the events the program pushes through
// window.__vlEvent. The state changes only through the named transitions of state.js.

import { E, A, popupOpen, askOpen, openMenu, askBox } from './parts.js';
import {
  SIDE_W, readQuery, flavourOf, newState, newVL, applyModel, ensureLocal, fillPlaces, markExit,
  takeExit, nextRepairAt, devRepairing, clampSide, keyOf, apply as runTransition,
} from './state.js';
import { list } from './render.js';
import { keyAction, cycleOrder, cycleNext } from './keys.js';
import * as T from './tree.js';
import { toast, toastLogTo } from './viewer.js';
import { openHelp } from './help.js';
import * as S from './settings.js';
import * as F from './files.js';
import { pinsOf, shownFolders as pinnedFolders, pinAdd, pinRemove, isPinned } from './panels.js';
import * as SV from './sessions.js';
import { termInputInit } from './terminput.js';
import * as RD from './rdtab.js';

const Q = readQuery(location.search);
const FL = flavourOf(Q.prod);
const BRIDGE = window.vantrelBridge === true && typeof window.vantrel === 'function';
const st = newState();
const VL = newVL(BRIDGE);
let DEVICES = ensureLocal([], null);
const PLACES = {};      // places answers by device id
let PINS = {};          // the person's folder shortcuts, by device id
let ROWS = [];
let RENAMING = null;    // {id, sid, value, fresh}
let GOTO = null;        // {id, side}: open that device in that panel once connected
let GOFAIL = '';
let repairTimer = null;
const WANT = { login: Q.login, update: Q.update, org: Q.org, dev: Q.dev, settings: Q.settings };

const $ = (s) => document.querySelector(s);

// ---- Bridge -------------------------------------------------------------------------------

function call(method, ...args) {
  if (!BRIDGE) return Promise.reject(new Error('브리지가 없다: ' + method));
  return window.vantrel(method, ...args);
}
const quiet = (method, ...args) => call(method, ...args).catch(() => undefined);
const logLine = (text) => {
  if (BRIDGE) quiet('app.log', text);
};
const shown = (e) => toast(e && e.message ? e.message : String(e));
toastLogTo(logLine);

// ---- Devices ------------------------------------------------------------------------------

export function dev(id) {
  return DEVICES.find((d) => d.id === id) || { id: '', name: '', can: {}, tunnel: false };
}
export const localDev = () => DEVICES.find((d) => d.local) || dev('local');

// The device part of a place key ("id:path") or a tab key ("id:session").
const devOfKey = (k) => (k ? k.slice(0, k.indexOf(':') < 0 ? k.length : k.indexOf(':')) : '');

function actDevId() {
  if (st.mode === 'files') return devOfKey(st.places[st.act]) || 'local';
  return devOfKey(st.tab) || 'local';
}

function statusDevId() {
  if (st.focus === 'tree') {
    const r = ROWS.find((x) => T.rowKey(x) === st.curKey);
    if (r && r.dev) return r.dev.id;
  }
  return actDevId();
}

// The folders a device's tree shows: its folders less the hidden ones, then the shortcuts.
function shownFolders(d) {
  const pl = PLACES[d.id];
  return pinnedFolders(d.folders || [], pinsOf(PINS, d.id), pl && Array.isArray(pl.pins) ? pl.pins : null);
}

// Changes a device's shortcuts: redraw, write them whole, then read its places again.
function changePins(id, fn) {
  const d = dev(id);
  const next = fn(pinsOf(PINS, id), d.folders || []);
  PINS = { ...PINS, [id]: next };
  draw();
  call('pins.set', PINS).catch((e) => toast('바로가기를 저장하지 못했습니다: ' + (e && e.message ? e.message : String(e))));
  readPlaces(id);
}

const connector = new T.Connector({
  call,
  now: () => Date.now(),
  log: logLine,
  toast: (t) => toast(t),
  redraw: () => draw(),
  expand: (id) => apply('devOpen', id),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (t) => clearTimeout(t),
  find: (id) => DEVICES.find((d) => d.id === id) || null,
  onEnd: (id, ok) => {
    if (!GOTO || GOTO.id !== id) return;
    const g = GOTO;
    GOTO = null;
    if (ok) openDevInPanel(id, g.side);
    else {
      GOFAIL = g.side;
      setTimeout(() => {
        GOFAIL = '';
        draw();
      }, T.FAIL_MS);
    }
  },
});

function treeRows() {
  return T.treeItems(DEVICES, VL, {
    mode: st.mode,
    open: st.open,
    conn: connector.running(),
    failed: connector.failed,
    tabPos: (id, sid) => SV.tabPos(id, sid),
    folders: shownFolders,
  });
}

const EXIT_KEY = keyOf('ef', 'through');

const ctx = {
  flavour: FL,
  treeKeys: () => [...T.cursorKeys(treeRows()), EXIT_KEY],
  tabs: () => SV.tabs(),
  localKey: () => keyOf('dev', 'local'),
  actDevKey: () => keyOf('dev', actDevId()),
  rowNames: (side) => F.rowNames(side),
  wake: (key) => setTimeout(() => SV.knock(devOfKey(key)), 0),
  log: logLine,
  askSessions: (id) => {
    if (FL.sessions) SV.askSessions(id);
  },
  askPlaces: (id) => readPlaces(id),
  settle: () => connector.reconcile(),
};

export function apply(name, ...args) {
  runTransition(st, ctx, name, ...args);
  if (st.search && st.focus !== st.search.where) st.search = null;
  draw();
}

export function setMode(mode, focus) {
  apply('mode', mode, focus);
}

// ---- Drawing ------------------------------------------------------------------------------

export function draw() {
  const body = document.body;
  body.classList.toggle('mode-sess', st.mode === 'sess');
  for (const b of document.querySelectorAll('#modesw button')) b.classList.toggle('on', b.dataset.mode === st.mode);
  $('#side').classList.toggle('kfocus', st.focus === 'tree');
  for (const side of ['L', 'R']) {
    const pane = $(`.pane[data-side="${side}"]`);
    if (pane) {
      pane.classList.toggle('act', side === st.act);
      pane.classList.toggle('kfocus', st.focus === side);
    }
  }
  for (const c of ['L', 'R', 'tree']) body.classList.toggle('qs-' + c, !!st.search && st.search.where === c);
  ROWS = treeRows();
  const now = Date.now();
  list($('#tree'), ROWS, T.rowKey, (r) => T.treeHtml(r, {
    cur: st.curKey, VL, now, dots: connector.dots, renaming: RENAMING,
  }));
  drawFoot();
  drawDevRow();
  alignCells();
  drawStatus(now);
  if (RENAMING && RENAMING.fresh) {
    const input = $('#tree input.rename');
    if (input) {
      RENAMING.fresh = false;
      input.focus();
      input.select();
    }
  }
  const cur = $('#tree .trow.cur');
  if (cur && st.focus === 'tree' && cur.scrollIntoView) cur.scrollIntoView({ block: 'nearest' });
  F.draw();
  if (FL.sessions) {
    SV.draw();
    RD.rdSweep();
    RD.rdGrabSync();
  }
  armRepairTimer(now);
}

function drawFoot() {
  const foot = $('#treefoot');
  if (st.search && st.search.where === 'tree') {
    list(foot, [1], () => 'qs', () =>
      `<div class="qs"><span>Search:</span><input class="qsin" type="text" readonly value="${A(st.search.text)}">` +
      '<span class="qshint">Ctrl+S</span></div>');
    return;
  }
  const x = T.exitValue(DEVICES, VL);
  const cur = st.curKey === EXIT_KEY && st.focus === 'tree' ? ' cur' : '';
  list(foot, [1], () => 'ef', () =>
    `<div class="ef${cur}" id="exitrow">Exit through <span class="xv${x.warn ? ' warn' : ''}">${E(x.text)}</span></div>`);
}

function drawDevRow() {
  const cells = FL.sides.map((side) => {
    const d = dev(devOfKey(st.places[side]) || 'local');
    return { side, d };
  });
  list($('#devrow'), cells, (c) => c.side, (c) =>
    `<div class="devcell${c.side === st.act ? ' act' : ''}${GOFAIL === c.side ? ' gofail' : ''}" data-side="${c.side}">` +
    `${T.devDot(c.d)}<span class="name">${E(c.d.name)}</span><span class="caret">▾</span>` +
    `<span class="free">${E(GOFAIL === c.side ? 'Connection Failed' : F.freeOf(c.side))}</span></div>`);
}

// The first cell's right edge stays over the first panel's right edge as the panels resize.
function alignCells() {
  const pane = $('.pane[data-side="L"]');
  const cell = $('#devrow .devcell');
  if (!pane || !cell || FL.sides.length < 2) return;
  const w = Math.round(pane.getBoundingClientRect().right - cell.getBoundingClientRect().left);
  const basis = `0 0 ${Math.max(0, w)}px`;
  if (cell.style.flex !== basis) cell.style.flex = basis;
}

function drawStatus(now) {
  const d = dev(statusDevId());
  st.statusDev = d.id;
  const note = T.statusNote(VL);
  list($('#sleft'), [1], () => d.id || '-', () =>
    `<span class="sdevw">${T.devDot(d)}<span id="sdev">${E(d.name)}</span><span id="slink">${E(T.linkText(d, now))}</span></span>`);
  const sn = $('#snote');
  sn.textContent = note.text;
  sn.classList.toggle('click', note.login);
  S.drawAccount($('#sacct'));
  S.drawUpdate($('#upnote'));
  const diag = $('#sdiag');
  diag.classList.toggle('lit', VL.diagRecord);
  diag.title = VL.diagRecord ? '진단 기록 켜짐' : '진단 기록 꺼짐 — 최근 5분은 언제나 볼 수 있습니다';
}

// Redraws when the soonest repair wait ends, so "연결 중…" shows on time.
function armRepairTimer(now) {
  if (repairTimer !== null) return;
  const at = nextRepairAt(DEVICES, VL, now);
  if (at === null) return;
  repairTimer = setTimeout(() => {
    repairTimer = null;
    draw();
  }, at - now + 50);
}

// ---- Places -------------------------------------------------------------------------------

function readPlaces(id) {
  if (!BRIDGE) return Promise.resolve();
  const p = pinsOf(PINS, id).add.map((a) => a.path);
  return call('fs.places', id, p).then((ans) => {
    PLACES[id] = ans || {};
    const d = DEVICES.find((x) => x.id === id);
    if (d) fillPlaces(d, PLACES[id]);
    if (id === 'local') {
      DEVICES = ensureLocal(DEVICES.filter((x) => x.local || x.id !== 'local'), PLACES.local);
      const l = localDev();
      if (!l.realID && PLACES.local && PLACES.local.name) l.name = PLACES.local.name;
      fillPlaces(l, PLACES.local);
    }
    draw();
  }, (e) => {
    const d = DEVICES.find((x) => x.id === id);
    if (d && d.folders === null && !d.local) {
      d.folders = [];
      d.mounts = [];
    }
    // Said only for a device that is up: an offline, connecting or failed one explains itself.
    if (d && !d.local && d.online && d.tunnel === true) {
      toast(d.stale ? '그 기기의 판이 오래되어 답을 못 합니다 — 그 기기를 판올림하십시오' : (e && e.message ? e.message : String(e)));
    }
    draw();
  });
}

function openDevInPanel(id, side) {
  F.devGo(id, side);
}

// ---- The daemon's model -------------------------------------------------------------------

function takeModel(model) {
  DEVICES = applyModel(model, DEVICES, VL, PLACES, connector.running(), Date.now());
  if (FL.sessions) RD.rdRoutes(DEVICES);
}

// A model arrived: the link is live, waiting requests run, the connect attempt settles.
function goLive(model) {
  takeModel(model);
  VL.link = 'live';
  VL.everLive = true;
  VL.outdated = false;
  S.modelChanged();
  runWants();
  apply('data');
}

function remark() {
  markExit(DEVICES, VL);
}

function readSettings() {
  return call('daemon.settings').then((s) => {
    S.noteSettings(s);
    takeExit(VL, s);
    remark();
    draw();
  }, () => undefined);
}

// Requests that wait for a live model; each is used by its first chance, acted on or not.
function runWants() {
  if (VL.link !== 'live') return;
  if (WANT.dev) {
    const name = WANT.dev;
    WANT.dev = '';
    const d = DEVICES.find((x) => x.name === name);
    if (!d) logLine('openDev: no device named ' + name);
    else openDevice(d);
  }
  if (WANT.settings) {
    WANT.settings = false;
    S.openSettings();
  }
  if (WANT.login) {
    WANT.login = false;
    S.openLogin();
  }
  if (WANT.update) {
    WANT.update = false;
    S.askUpdate();
  }
  if (WANT.org) WANT.org = '';
}

// The tray asked for a device's files: its tree row and, connected, a panel of it.
function openDevice(d) {
  apply('mode', 'files', 'keep');
  apply('treeCursor', keyOf('dev', d.id));
  if (d.local || d.tunnel === true) openDevInPanel(d.id, st.act);
  else {
    GOTO = { id: d.id, side: st.act };
    connectTo(d);
  }
}

// ---- Device actions -----------------------------------------------------------------------

// Connects to a device; a waiting request to open another device in a panel is dropped.
export function connectTo(d) {
  if (GOTO && GOTO.id !== d.id) GOTO = null;
  connector.connect(d);
}

export function devAct(id, action) {
  const d = dev(id);
  if (!d.id || (!d.local && !d.online)) return;
  const toggle = () => apply(st.open.has(d.id) ? 'devClose' : 'devOpen', d.id);
  if (action === 'conn') {
    if (d.tunnel !== true) connectTo(d);
    else toggle();
  } else if (action === 'drop') {
    if (d.local) return;
    if (connector.running() === d.id) connector.abandon();
    else if (d.tunnel !== true) return;
    d.tunnel = false;
    apply('devClose', d.id, true);
    call('daemon.tunnel', d.name, false).catch(shown);
  } else if (action === 'fold') {
    if (d.tunnel === true) toggle();
  }
}

export function openDiag(peer) {
  call('diag.open', peer || '').catch(shown);
}

const diagOf = (d) => openDiag(d.local ? '' : d.realID);

export function renameStart(id, sid) {
  const d = dev(id);
  if (!d.id) return;
  RENAMING = { id, sid: sid || '', value: d.name, fresh: true };
  if (st.focus !== 'tree') apply('focus', 'tree');
  else draw();
}

function renameEnd() {
  RENAMING = null;
  draw();
}

export function renameDevice(id, typed) {
  const d = dev(id);
  const c = T.renameCall(d, typed);
  if (!c) {
    renameEnd();
    return Promise.resolve();
  }
  return call(c[0], ...c[1]).then(() => {
    d.name = c[1][1];
    renameEnd();
  }, (e) => {
    shown(e);
    const input = $('#tree input.rename');
    if (input) input.focus();
  });
}

async function deleteDevice(d) {
  if (d.local || d.online) return;
  const ok = await askBox(T.deleteQuestion(d));
  if (ok === null) return;
  call('daemon.delete', d.name).catch(shown);
}

// ---- Menus --------------------------------------------------------------------------------

function runMenu(items, run) {
  return items.map((it) => (it === '-' ? it : { ...it, run: () => run(it.act) }));
}

function devMenuAt(d, pt) {
  const items = T.devMenu(d, { running: connector.running(), hidden: pinsOf(PINS, d.id).hide.length > 0, sides: FL.sides.length });
  openMenu(pt, runMenu(items, (act) => {
    if (act === 'conn' || act === 'drop') devAct(d.id, act);
    else if (act === 'rename') renameStart(d.id);
    else if (act === 'delete') deleteDevice(d);
    else if (act === 'diag') diagOf(d);
    else if (act === 'pinsReset') changePins(d.id, (p) => ({ add: p.add, hide: [] }));
  }), { keys: true });
}

function rowMenuAt(r, pt) {
  if (r.kind === 'dev') devMenuAt(r.dev, pt);
  else if (r.kind === 'dir') {
    openMenu(pt, runMenu(T.dirMenu(r, { sides: FL.sides.length }), (act) => {
      if (act === 'openOther') openFolder(r, st.act === 'L' ? 'R' : 'L');
      else if (act === 'unpin') changePins(r.dev.id, (p, own) => pinRemove(p, own, r.dir.path));
    }), { keys: true });
  } else if (r.kind === 'sess') {
    openMenu(pt, runMenu(T.sessMenu(r), (act) => {
      if (act === 'rename') renameStart(r.dev.id, r.sess.id);
      else if (act === 'attach') SV.attachAsk(r.dev.id, r.sess.id);
      else if (act === 'end') SV.endSession(r.dev.id, r.sess.id);
    }), { keys: true });
  }
}

function exitMenu() {
  const row = $('#exitrow');
  if (!row) return;
  const rect = row.getBoundingClientRect();
  const items = T.exitItems(DEVICES, (name) => T.orderExit(name, { VL, call, toast: (t) => toast(t), remark, redraw: draw }));
  const el = openMenu({ x: rect.left, y: rect.top }, items, { cls: 'exitmenu', keys: true });
  const h = el.getBoundingClientRect().height;
  el.style.top = Math.max(6, rect.top - h) + 'px';
}

// ---- Rows: what Enter and clicks do -------------------------------------------------------

function openFolder(r, side) {
  apply('focusPanel', side);
  if (r.dev.local || r.dev.tunnel === true) F.openKey(side, r.dev.id + ':' + r.dir.path, false);
}

function folderSide() {
  if (FL.explorer) return 'L';
  return st.act === 'R' ? 'R' : 'L';
}

function enterRow(r, ctrl) {
  if (!r) {
    if (st.curKey === EXIT_KEY) exitMenu();
    return;
  }
  if (r.kind === 'dir') openFolder(r, ctrl && !FL.explorer ? 'R' : 'L');
  else if (r.kind === 'dev') devAct(r.dev.id, 'conn');
  else if (r.kind === 'sess') SV.openSession(r.dev.id, r.sess.id);
  else if (r.kind === 'new') SV.newSessionAt(r.dev.id, '', '');
  else if (r.kind === 'rd') SV.rdOpen(r.dev.id);
}

const curRow = () => ROWS.find((r) => T.rowKey(r) === st.curKey) || null;

// ---- Quick search -------------------------------------------------------------------------

function searchRows() {
  return ROWS.filter((r) => T.rowLabel(r) !== null);
}
const matches = (text) => searchRows().filter((r) => T.rowLabel(r).toLowerCase().startsWith(text.toLowerCase()));

function searchTo(text, keepIfMatch) {
  const m = matches(text);
  if (!m.length) return false;
  apply('searchType', text);
  if (!(keepIfMatch && m.some((r) => T.rowKey(r) === st.curKey))) apply('treeCursor', T.rowKey(m[0]));
  return true;
}

function searchKey(key) {
  const s = st.search;
  if (key === 'Escape') return apply('searchClose');
  if (key === 'Enter') {
    apply('searchClose');
    return enterRow(curRow(), false);
  }
  if (key === 'Backspace') return apply('searchType', s.text.slice(0, -1));
  if (key === 'ArrowUp' || key === 'ArrowDown') {
    const m = matches(s.text).map(T.rowKey);
    const i = m.indexOf(st.curKey);
    const j = Math.max(0, Math.min(m.length - 1, i + (key === 'ArrowUp' ? -1 : 1)));
    if (m.length) apply('treeCursor', m[j]);
    return;
  }
  if (key.length === 1) searchTo(s.text + key, true);
}

function searchOpen(text) {
  if (st.focus !== 'tree') {
    if (st.mode === 'files') F.searchOpen(st.focus, text);
    return;
  }
  if (text && !matches(text).length) return;
  apply('searchOpen', 'tree', '');
  if (text) searchTo(text, true);
}

// ---- Keyboard -----------------------------------------------------------------------------

function keyCtx() {
  const r = curRow();
  return {
    flavour: FL, mode: st.mode, focus: st.focus, tabs: SV.tabs().length, pathInput: F.typingIn(document.activeElement), search: !!st.search,
    xferShown: F.xferShown(), marks: F.marksOn(st.focus), ink: !!(SV.input() && SV.input().ink()), row: r ? r.kind : st.curKey === EXIT_KEY ? 'ef' : '',
  };
}

function runKey(a, e) {
  switch (a.act) {
    case 'search': return st.search.where === 'tree' ? searchKey(a.key) : F.searchKey(a.key);
    case 'panelView':
    case 'marksClear':
    case 'back':
    case 'forward':
    case 'up':
    case 'xferStop': return F.shellAct(a);
    case 'searchLetter': return searchOpen(a.letter);
    case 'searchEmpty': return searchOpen('');
    case 'focusTree': return apply('focus', 'tree', 'actDev');
    case 'focusPanel': return apply('focusPanel', a.side);
    case 'focusBack': return apply('focusBack');
    case 'cycle': {
      const at = st.focus === 'term' ? 'tab:' + st.tab : st.focus;
      const next = cycleNext(cycleOrder(st.mode, FL, SV.tabs()), at, a.back);
      if (next.startsWith('tab:')) return apply('tabTo', next.slice(4), null, 'term');
      if (next === 'tree') return apply('focus', 'tree');
      return apply('focusPanel', next);
    }
    case 'modeSwitch':
      if (st.focus === 'tree') return apply('modeToggle');
      return apply('mode', st.mode === 'sess' ? 'files' : 'sess');
    case 'fold': return fold();
    case 'newWindow': return quiet('app.newWindow');
    case 'treeStep': {
      const keys = ctx.treeKeys();
      return apply('treeSeat', keys.indexOf(st.curKey) + a.by);
    }
    case 'devConn': return devAct(curRow().dev.id, 'conn');
    case 'devDrop': return devAct(curRow().dev.id, 'drop');
    case 'rename': {
      const r = curRow();
      return r.kind === 'sess' ? renameStart(r.dev.id, r.sess.id) : renameStart(r.dev.id);
    }
    case 'devMenu': {
      const el = $('#tree .trow.cur');
      const rect = el ? el.getBoundingClientRect() : { left: 0, bottom: 0 };
      return devMenuAt(curRow().dev, { x: rect.left + 12, y: rect.bottom });
    }
    case 'enter': return enterRow(curRow(), false);
    case 'enterRight': return enterRow(curRow(), true);
    case 'help': return openHelp(FL);
    default:
      if (FL.sessions) SV.keyAct(a);
      return undefined;
  }
}

function fold(on) {
  document.body.classList.toggle('treehid', on);
  draw();
}

// The remote desktop tab with the keyboard takes key presses ahead of every other handler; its
// Ctrl+Alt chord and key releases are seen wherever the focus is.
// A text field of the page (a tab being renamed) keeps its keys.
const typing = (t) => !!t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable) &&
  !(t.closest && t.closest('.rdbody'));
const rdKeys = (e) => FL.sessions && st.mode === 'sess' && st.focus === 'term' && SV.isRd(st.tab) &&
  !popupOpen() && !askOpen() && !typing(e.target);
window.addEventListener('keydown', (e) => {
  if (!FL.sessions) return;
  RD.rdKeyDownAnywhere(e);
  const v = rdKeys(e) ? SV.rdView(st.tab) : null;
  if (v && v.keyDown && v.keyDown(e)) {
    e.preventDefault();
    e.stopImmediatePropagation();
  }
}, true);
window.addEventListener('keyup', (e) => {
  if (!FL.sessions) return;
  RD.rdKeyUp(e);
}, true);
window.addEventListener('blur', () => {
  if (FL.sessions) RD.rdBlur();
});

document.addEventListener('keydown', (e) => {
  if (e.defaultPrevented || e.isComposing) return;
  if (e.target && e.target.classList && e.target.classList.contains('rename')) return;
  if (popupOpen() || askOpen()) return;
  if (e.ctrlKey && e.shiftKey) logLine(`key: code=${e.code} key=${e.key} mode=${st.mode} tab=${st.tab}`);
  if (F.viewerShown() && st.mode === 'files') {
    F.keyDown(e);
    return;
  }
  const a = keyAction(e, keyCtx());
  if (a.act === 'pass') {
    if (st.mode === 'sess') SV.termKeyDown(e);
    else F.keyDown(e);
    return;
  }
  if (a.pass) return;
  e.preventDefault();
  runKey(a, e);
});

// ---- Pointer ------------------------------------------------------------------------------

function rowOf(target) {
  const el = target.closest && target.closest('#tree .trow');
  if (!el) return null;
  return ROWS.find((r) => T.rowKey(r) === el.getAttribute('data-k')) || null;
}

function wireTree() {
  const tree = $('#tree');
  tree.addEventListener('mousedown', (e) => {
    if (e.target.classList.contains('rename')) return;
    const r = rowOf(e.target);
    if (r && T.CURSOR_KINDS.has(r.kind)) apply('treeCursor', T.rowKey(r));
    if (!r || r.kind !== 'dir') {
      if (st.focus !== 'tree') apply('focus', 'tree');
    }
  });
  tree.addEventListener('click', (e) => {
    const r = rowOf(e.target);
    if (!r) return;
    if (e.target.classList.contains('caret') && r.kind === 'dev') {
      apply(st.open.has(r.dev.id) ? 'devClose' : 'devOpen', r.dev.id);
    } else if (r.kind === 'dir') {
      openFolder(r, folderSide());
    } else if (r.kind === 'sess' || r.kind === 'new' || r.kind === 'rd') {
      enterRow(r, false);
    }
  });
  tree.addEventListener('dblclick', (e) => {
    const r = rowOf(e.target);
    if (!r || r.kind !== 'dev' || e.target.classList.contains('caret')) return;
    const d = r.dev;
    if (st.mode === 'files' && !d.local && d.tunnel !== true && d.online) {
      GOTO = { id: d.id, side: st.act };
      connectTo(d);
      return;
    }
    devAct(d.id, 'conn');
  });
  tree.addEventListener('contextmenu', (e) => {
    const r = rowOf(e.target);
    if (!r) return;
    e.preventDefault();
    if (T.CURSOR_KINDS.has(r.kind)) apply('treeCursor', T.rowKey(r));
    rowMenuAt(r, { x: e.clientX, y: e.clientY });
  });
  // Renaming in place: Enter commits, Escape cancels, a focus that leaves cancels unless the
  // window itself lost it or it went to another rename input.
  tree.addEventListener('input', (e) => {
    if (RENAMING && e.target.classList.contains('rename')) RENAMING.value = e.target.value;
  });
  tree.addEventListener('keydown', (e) => {
    if (!RENAMING || !e.target.classList.contains('rename')) return;
    e.stopPropagation();
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      if (RENAMING.sid) SV.renameSession(RENAMING.id, RENAMING.sid, e.target.value).then(renameEnd);
      else renameDevice(RENAMING.id, e.target.value);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      renameEnd();
      apply('focus', 'tree');
    }
  });
  tree.addEventListener('focusout', (e) => {
    if (!RENAMING || !e.target.classList.contains('rename')) return;
    setTimeout(() => {
      if (!RENAMING) return;
      if (!document.hasFocus()) return;
      const a = document.activeElement;
      if (a && a.classList && a.classList.contains('rename')) return;
      renameEnd();
    }, 0);
  });
  $('#treefoot').addEventListener('click', (e) => {
    if (e.target.closest('#exitrow')) {
      apply('treeCursor', EXIT_KEY);
      exitMenu();
    }
  });
}

function wireSplitter() {
  const split = $('#split');
  split.addEventListener('pointerdown', (e) => {
    split.setPointerCapture(e.pointerId);
    document.body.classList.add('resizing');
    const move = (m) => setSide(m.clientX - ($('#side').getBoundingClientRect().left || 0), false);
    const up = () => {
      split.removeEventListener('pointermove', move);
      split.removeEventListener('pointerup', up);
      document.body.classList.remove('resizing');
      setSide(parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--side-w')), true);
    };
    split.addEventListener('pointermove', move);
    split.addEventListener('pointerup', up);
  });
  split.addEventListener('dblclick', () => setSide(SIDE_W, true));
}

function setSide(w, store) {
  const v = clampSide(w, window.innerWidth);
  document.documentElement.style.setProperty('--side-w', v + 'px');
  if (store) {
    try {
      localStorage.setItem('vl.sideW', String(v));
    } catch (_) {
      // Storage refused: the width lasts until the page goes.
    }
  }
}

function wireShell() {
  if (window.ResizeObserver) new ResizeObserver(alignCells).observe($('.pane[data-side="L"]'));
  $('#ttog').addEventListener('click', () => fold());
  for (const b of document.querySelectorAll('#modesw button')) b.addEventListener('click', () => setMode(b.dataset.mode));
  $('#devrow').addEventListener('mousedown', (e) => {
    const cell = e.target.closest('.devcell');
    if (!cell) return;
    apply('focusPanel', cell.dataset.side);
    if (e.target.closest('.name, .caret')) F.pickDevice(cell.dataset.side);
  });
  for (const side of ['L', 'R']) {
    const pane = $(`.pane[data-side="${side}"]`);
    if (pane) pane.addEventListener('mousedown', () => apply('focusPanel', side));
  }
  $('#sleft').addEventListener('click', () => {
    const d = dev(st.statusDev);
    if (d.id) diagOf(d);
  });
  $('#snote').addEventListener('click', () => {
    if (T.statusNote(VL).login) WANT.login = true, runWants();
  });
  $('#sdiag').addEventListener('click', () => openDiag(''));
  $('#sgear').addEventListener('click', () => S.openSettings());
  $('#sacct').addEventListener('click', (e) => S.accountMenu(e.currentTarget));
  $('#upnote').addEventListener('click', () => S.askUpdate());
}

// ---- Events -------------------------------------------------------------------------------

const EVENTS = {
  state(model) {
    const wasDown = VL.link === 'down';
    const before = DEVICES.map((d) => ({ id: d.id, online: d.online, tunnel: d.tunnel }));
    goLive(model);
    if (FL.sessions) SV.modelChanged(before);
    if (model && ('exit_device' in model || 'exit_on' in model)) {
      remark();
      draw();
    } else {
      readSettings();
    }
    if (wasDown) ctx.askSessions('local');
  },
  down(why) {
    if (VL.link === 'down') return;
    VL.link = 'down';
    VL.why = String(why || '');
    DEVICES = ensureLocal([], PLACES.local);
    if (PLACES.local) fillPlaces(DEVICES[0], PLACES.local);
    S.modelChanged();
    apply('data');
  },
  outdated() {
    VL.outdated = true;
    draw();
  },
  openLogin() {
    WANT.login = true;
    runWants();
  },
  openUpdate() {
    WANT.update = true;
    runWants();
  },
  openOrg(what) {
    if (askOpen()) return;
    WANT.org = String(what || '');
    runWants();
  },
  openDev(name) {
    WANT.dev = String(name || '');
    runWants();
  },
  openSettings() {
    WANT.settings = true;
    runWants();
  },
  front() {
    readPlaces('local');
    F.front();
  },
  sess: (p, d) => SV.EVENTS.sess(p, d),
  sessInfo: (p, d) => SV.EVENTS.sessInfo(p, d),
  sessGone: (p, d) => SV.EVENTS.sessGone(p, d),
  sessLink: (p, d) => SV.EVENTS.sessLink(p, d),
  fsChanged: (ev) => F.fsChanged(ev),
  xfer: (p) => F.xferEvent(p),
  vclipMoved: (ev) => F.vclipMoved(ev),
};

window.__vlEvent = function (name, payload, device) {
  if (FL.sessions && RD.rdEvent(name, payload, device)) return;
  const input = FL.sessions ? SV.input() : null;
  if (input && input.onEvent(name, payload, device)) return;
  const on = Object.prototype.hasOwnProperty.call(EVENTS, name) ? EVENTS[name] : null;
  if (on) on(payload, device);
};

// A remote desktop view changed (it may do so while the page draws): one redraw after it.
let rdDirty = false;
function rdChanged() {
  if (rdDirty) return;
  rdDirty = true;
  queueMicrotask(() => {
    rdDirty = false;
    draw();
  });
}

// ---- Start --------------------------------------------------------------------------------

function start() {
  S.init({
    call, VL, FL, toast, draw, local: localDev, devices: () => DEVICES,
    rename: (typed) => renameDevice('local', typed),
    settings: (s) => {
      takeExit(VL, s);
      remark();
      draw();
    },
  });
  window.addEventListener('error', (e) => toast('오류: ' + e.message + ' @' + e.filename + ':' + e.lineno));
  window.addEventListener('unhandledrejection', (e) => toast('거부: ' + (e.reason && e.reason.message ? e.reason.message : String(e.reason))));
  document.documentElement.classList.add('prod-' + FL.prod);
  if (!FL.sessions) document.body.classList.add('nosess');
  F.init({
    st, FL, call, quiet, shown, dev, devices: () => DEVICES, places: (id) => PLACES[id], apply, draw,
    connecting: () => connector.running(),
    connectFor: (d, side) => {
      GOTO = { id: d.id, side };
      connectTo(d);
    },
    gotoSide: () => (GOTO ? GOTO.side : ''),
    goFail: () => GOFAIL,
    abandon: () => {
      GOTO = null;
      connector.abandon();
    },
    devDot: T.devDot,
    devInfo: (d) => T.devInfo(d, VL, Date.now()),
    webDev: () => devOfKey(st.tab) || 'local',
    sessHere: (id, path) => SV.sessHere(id, path),
    newSessionAt: (id, name, dir, cmd) => SV.newSessionAt(id, name, dir, cmd),
    canPin: () => true,
    isPinned: (id, path) => isPinned(pinsOf(PINS, id), dev(id).folders || [], path),
    pin: (id, r) => changePins(id, (p, own) => pinAdd(p, own, r.nm, r.path)),
    treeDrop: (target) => {
      const r = rowOf(target);
      if (!r) return null;
      if (r.kind === 'dir') return { dev: r.dev.id, path: r.dir.path };
      if (r.kind === 'dev' && (r.dev.local || r.dev.tunnel === true)) {
        const home = F.homeOf(r.dev.id);
        return { dev: r.dev.id, path: home, home: true };
      }
      return null;
    },
  });
  SV.init({
    st, FL, Q, VL, bridge: BRIDGE, call, quiet, shown, toast: (t, ms) => toast(t, ms), dev, devices: () => DEVICES, apply, draw,
    log: logLine,
    devWord: (d) => (connector.running() === d.id ? 'conn' : connector.failed === d.id ? 'fail' : ''),
    repairing: (d) => devRepairing(d, VL, Date.now()),
    treeFolded: () => document.body.classList.contains('treehid'),
    fold: (on) => document.body.classList.toggle('treehid', !!on),
    treeRow: (kind, value) => apply('treeCursor', keyOf(kind, value)),
    help: () => openHelp(FL),
    dialogOpen: () => popupOpen() || askOpen(),
    treeDev: () => {
      const r = curRow();
      return r && r.dev ? r.dev.id : '';
    },
  });
  if (FL.sessions) {
    RD.rdInit({
      call, log: logLine, toast: (t) => toast(t), sessions: () => st.mode === 'sess',
      changed: rdChanged,
      current: () => (SV.isRd(st.tab) ? devOfKey(st.tab) : null),
      popup: () => popupOpen() || askOpen() || F.viewerShown(),
      live: () => VL.link === 'live',
    });
    SV.setRdMount((el, id) => RD.rdMount(el, { id, name: dev(id).name, local: !!dev(id).local }));
    document.addEventListener('visibilitychange', () => RD.rdGrabSync());
    SV.useInput(termInputInit(SV.inputCtx()));
    window.addEventListener('resize', () => SV.input().resized());
  }
  wireTree();
  wireSplitter();
  wireShell();
  let stored = '';
  try {
    stored = localStorage.getItem('vl.startMode') || '';
    const w = localStorage.getItem('vl.sideW');
    if (w !== null) setSide(Number(w), false);
  } catch (_) {
    // No storage: the defaults.
  }
  if (!FL.sessions) apply('mode', 'files', 'L');
  else if (stored === 'sess') apply('mode', 'sess');
  if (Q.mode) apply('mode', Q.mode);
  logLine(`startmode: stored=${stored || '-'} mode=${st.mode} nosess=${!FL.sessions}`);
  draw();
  try {
    new PerformanceObserver((l) => {
      for (const t of l.getEntries()) logLine(`longtask ${Math.round(t.duration)}ms at=${Math.round(t.startTime)} frames=0`);
    }).observe({ type: 'longtask', buffered: false });
  } catch (_) {
    // This engine does not report long tasks.
  }
  if (!BRIDGE) {
    VL.link = 'mock';
    draw();
    return;
  }
  VL.link = 'asking';
  draw();
  call('pins.get').then((p) => {
    PINS = p && typeof p === 'object' && !Array.isArray(p) ? p : {};
  }, () => {
    PINS = {};
  }).then(() => readPlaces('local')).then(() => {
    st.openBy.sess.add('local');
    st.openBy.files.add('local');
    draw();
    for (const side of FL.sides) F.openPlace(side, 'local', F.homeOf('local'), '', true);
  });
  if (FL.sessions) SV.syncSessions();
  call('daemon.state').then((model) => {
    goLive(model);
    return readSettings();
  }, (e) => {
    VL.link = 'down';
    VL.why = e && e.message ? e.message : String(e);
    draw();
  });
}

start();
