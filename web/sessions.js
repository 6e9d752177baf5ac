// The sessions view of the main page: tabs of terminal sessions (and remote desktops) on this PC
// and the account's other devices, each tab a tree of panes; the session lists per device;
// opening, starting, placing and ending sessions; which frames the page watches and at which
// size; the layout saved on this PC's session server; the pane bars, overlays and the tab bar.
//
// The functions down to "The view" are pure over plain data and run under node; the view below
// keeps the state (TABS, PANES, PANEACT, FRAMES, ...) and draws it into #sessions and #tabbar.

import { E, A, openMenu, askBox } from './parts.js';
import { RD_SOUND_TITLE, RD_SOUND_ICON, RD_ICON } from './rdmath.js';
import {
  paneKey, leafOfKey, leaves, tabTree, fracOf, activePane, paneSplit, paneWithout, paneDropSid,
  tabRekeyAll, paneAddr, paneNeighbour, paneResize, splitDir,
} from './panes.js';
import { drawGrid, gridFit, gridMetrics, gridView, gridSelRange, gridSelClear, sbReset, sbFollow, bigRows, bigDrop, bigPay, bigPayTo, gridAtBottom, gridToBottom } from './term.js';

export const PANE_MIN_COLS = 10;
export const PANE_MIN_ROWS = 3;
export const PANE_NOTE_WAIT = 3000;
export const LAYOUT_WAIT = 400;
export const SIZE_WAIT = 120;

export const MSG = {
  size: '터미널 크기를 아직 못 쟀습니다. 창을 한 번 움직였다 다시 해 보세요',
  noSplit: '이 탭은 아직 나눌 수 없습니다',
  stale: '그 기기의 판이 오래되어 답을 못 합니다 — 그 기기를 판올림하십시오',
  watchShape: '세션 화면을 못 받았습니다 — 앱과 세션 서버의 판이 다를 수 있습니다',
  addr: '자리는 1:2 처럼 칩니다',
  idleClosed: '놀던 셸을 닫았습니다',
};

export const isRd = (k) => !!k && k.endsWith(':@rd');
const devOf = (k) => k.slice(0, k.indexOf(':'));

// ---- Session rows -------------------------------------------------------------------------

// One row of a device's session list. `id` and `ended` are the names the tree reads.
export function sessRow(name, sid, at, used, gone) {
  return { name, sid, id: sid, at, used, gone: !!gone, ended: !!gone };
}

// The rows from a session list answer. `old` are the device's rows before, `home` its home
// folder, `shown(sid)` whether a pane or tab still shows a session. For another device
// (`keepGone`), sessions the list lacks but a pane still shows stay as gone rows where they were.
export function sessRows(old, list, home, shown, keepGone) {
  const prev = old || [];
  const byId = new Map(prev.map((s) => [s.sid, s]));
  const rows = (Array.isArray(list) ? list : []).filter((i) => i && i.id).map((i) => {
    const o = byId.get(String(i.id));
    return sessRow(String(i.name || (o ? o.name : '')), String(i.id), String(i.dir || (o && o.at) || home || ''),
      o ? o.used : 0, false);
  });
  if (!keepGone) return rows;
  const have = new Set(rows.map((r) => r.sid));
  prev.forEach((o, at) => {
    if (have.has(o.sid) || !shown(o.sid)) return;
    rows.splice(Math.min(at, rows.length), 0, sessRow(o.name, o.sid, o.at, o.used, true));
    have.add(o.sid);
  });
  return rows;
}

// A new or changed session from an answer or a push: its name and folder, or a new row.
export function noteRow(rows, info, home) {
  if (!info || !info.id) return rows || [];
  const out = (rows || []).slice();
  const i = out.findIndex((s) => s.sid === info.id);
  if (i >= 0) {
    const o = out[i];
    out[i] = sessRow(info.name ? String(info.name) : o.name, o.sid, info.dir ? String(info.dir) : o.at, o.used, o.gone);
  } else {
    out.push(sessRow(String(info.name || ''), String(info.id), String(info.dir || home || ''), 0, false));
  }
  return out;
}

// ---- Tabs ---------------------------------------------------------------------------------

// Where a session is shown: the tab key holding its pane, or ''.
export function tabOf(s, key) {
  return s.TABS.find((t) => !isRd(t) && leaves(tabTree(s.PANES, t)).some((l) => paneKey(l) === key)) || '';
}

// The tab that becomes active when the tab at index i closes: the one now at i, else the one
// before, else none.
export function afterClose(TABS, i) {
  return TABS[i] || TABS[i - 1] || '';
}

// A tab's label in the tab bar.
export function tabLabel(key, devName, local, sessName) {
  if (isRd(key)) return '💻 ' + devName;
  return local ? sessName : devName + ':' + sessName;
}

// ---- Placing a session at an address ("탭 연결…") ------------------------------------------

// A session (pane key `key`) is placed at the address typed as "t" or "t:p". `s` is {TABS,
// PANES, PANEACT, tab}. Answers {msg} when the address is refused, else {s: the new state,
// close: the displaced session's key to close when idle, or ''}.
export function placeAt(s, key, typed) {
  const m = /^\s*(\d+)(?::(\d+))?\s*$/.exec(String(typed || ''));
  if (!m) return { msg: MSG.addr };
  const t = Number(m[1]);
  const p = m[2] === undefined ? 1 : Number(m[2]);
  if (t < 1 || p < 1) return { msg: MSG.addr };
  const next = s.TABS.length + 1;
  const nextTab = { msg: '다음 자리는 [' + next + '] 입니다' };
  if (t > next) return nextTab;
  if (t === next) {
    if (p !== 1) return nextTab;
    const out = paneDropSid(s, devOf(key), key.slice(key.indexOf(':') + 1));
    out.TABS.push(key);
    return { s: goTo(out, key, key), close: '' };
  }
  const tk = s.TABS[t - 1];
  if (isRd(tk)) return { msg: '탭 ' + t + ' 은 원격 데스크탑입니다' };
  const ls = leaves(tabTree(s.PANES, tk)).map(paneKey);
  if (p > ls.length + 1) return { msg: '다음 자리는 [' + t + ':' + (ls.length + 1) + '] 입니다' };
  if (ls[p - 1] === key) return { s: goTo({ ...s, PANEACT: { ...s.PANEACT } }, tk, key), close: '' };
  if (p === ls.length + 1) {
    if (ls.includes(key)) {
      return { msg: '이미 이 탭에 있습니다 — 다음 자리는 ' + paneAddr(s.PANES, s.TABS, ls[ls.length - 1]) + ' 입니다' };
    }
    // Out of its old place first (that tab closes when left empty), then in after the last pane
    // of the target tab, in the tab's own direction.
    const target = s.TABS[t - 1];
    let out = s;
    if (tabOf(s, key)) out = paneDropSid(s, devOf(key), key.slice(key.indexOf(':') + 1));
    const tree = tabTree(out.PANES, target);
    const leaf = leafOfKey(key);
    const grown = tree.kids ? { dir: tree.dir, kids: [...tree.kids, leaf] } : { dir: 'h', kids: [tree, leaf] };
    out = { ...out, PANES: { ...out.PANES, [target]: grown }, PANEACT: { ...out.PANEACT } };
    return { s: goTo(out, target, key), close: '' };
  }
  const other = ls[p - 1];
  const from = tabOf(s, key);
  const swap = (n) => {
    if (!n.kids) {
      const k = paneKey(n);
      return k === other ? leafOfKey(key) : k === key && from ? leafOfKey(other) : n;
    }
    return { ...n, kids: n.kids.map(swap) };
  };
  const PANES = {};
  for (const k of s.TABS) if (!isRd(k)) PANES[k] = swap(tabTree(s.PANES, k));
  let out = tabRekeyAll({ TABS: s.TABS.slice(), PANES, PANEACT: { ...s.PANEACT }, tab: s.tab });
  // Single leaves need no stored tree.
  for (const k of out.TABS) if (out.PANES[k] && !out.PANES[k].kids && paneKey(out.PANES[k]) === k) delete out.PANES[k];
  if (from && from !== tk) {
    // The displaced session went where this one was; its tab is active there.
    const fk = tabOf(out, other);
    if (fk) out.PANEACT[fk] = other;
  }
  return { s: goTo(out, tabOf(out, key), key), close: from ? '' : other };
}

function goTo(s, tab, key) {
  s.PANEACT = { ...s.PANEACT, [tab]: key };
  s.tab = tab;
  return s;
}

// ---- Layout -------------------------------------------------------------------------------

// The layout text saved on this PC's session server.
export function layoutText(s, treehid) {
  return JSON.stringify({ tabs: s.TABS, panes: s.PANES, act: s.PANEACT, tab: s.tab, treehid: !!treehid });
}

// A saved layout merged into the current tabs. `c`: ready(dev) (that device's session list is
// in), localSids (this PC's listed session ids). Answers null for a text that does not parse or
// has no tab list, else {TABS, PANES, PANEACT, tab, ask (other devices named in panes), treehid}.
export function layoutMerge(cur, text, c) {
  let L;
  try {
    L = JSON.parse(text);
  } catch (_) {
    return null;
  }
  if (!L || !Array.isArray(L.tabs)) return null;
  const localIds = new Set(c.localSids);
  const kept = (leaf) => leaf.dev !== 'local' || localIds.size === 0 || localIds.has(leaf.sid);
  const TABS = [];
  const PANES = {};
  const PANEACT = {};
  for (const k of cur.TABS) {
    if (devOf(k) === 'local' || c.ready(devOf(k))) continue;
    TABS.push(k);
    if (cur.PANES[k]) PANES[k] = cur.PANES[k];
    if (k in cur.PANEACT) PANEACT[k] = cur.PANEACT[k];
  }
  const panes = L.panes && typeof L.panes === 'object' ? L.panes : {};
  const act = L.act && typeof L.act === 'object' ? L.act : {};
  const ask = new Set();
  const saved = [];
  const clean = (n, dev) => {
    if (!n || typeof n !== 'object') return null;
    if (!Array.isArray(n.kids)) {
      if (typeof n.sid !== 'string' || !n.sid) return null;
      const leaf = { dev: typeof n.dev === 'string' && n.dev ? n.dev : dev, sid: n.sid };
      return kept(leaf) ? leaf : null;
    }
    const kids = [];
    const frac = [];
    const f = fracOf(n);
    n.kids.forEach((k, i) => {
      const x = clean(k, dev);
      if (x) {
        kids.push(x);
        frac.push(f[i]);
      }
    });
    if (kids.length === 0) return null;
    if (kids.length === 1) return kids[0];
    const out = { dir: n.dir === 'v' ? 'v' : 'h', kids };
    if (Array.isArray(n.frac)) out.frac = frac;
    return out;
  };
  for (const k of L.tabs) {
    if (typeof k !== 'string' || k.indexOf(':') <= 0) continue;
    const dev = devOf(k);
    if (isRd(k)) {
      saved.push(k);
      continue;
    }
    if (panes[k]) {
      const tree = clean(panes[k], dev);
      if (!tree) continue;
      if (tree.kids || paneKey(tree) !== k) PANES[k] = tree;
      for (const l of leaves(tree)) if (l.dev !== 'local') ask.add(l.dev);
    } else {
      if (!kept(leafOfKey(k))) continue;
      if (dev !== 'local') ask.add(dev);
    }
    saved.push(k);
    if (typeof act[k] === 'string') PANEACT[k] = act[k].includes(':') ? act[k] : dev + ':' + act[k];
  }
  // Each saved tab after the nearest earlier saved tab already placed, else before the nearest
  // later one, else at the end.
  saved.forEach((k, i) => {
    if (TABS.includes(k)) return;
    for (let j = i - 1; j >= 0; j--) {
      const at = TABS.indexOf(saved[j]);
      if (at >= 0) {
        TABS.splice(at + 1, 0, k);
        return;
      }
    }
    for (let j = i + 1; j < saved.length; j++) {
      const at = TABS.indexOf(saved[j]);
      if (at >= 0) {
        TABS.splice(at, 0, k);
        return;
      }
    }
    TABS.push(k);
  });
  const tab = TABS.includes(cur.tab) ? cur.tab : TABS.includes(L.tab) ? L.tab : TABS[0] || '';
  return { TABS, PANES, PANEACT, tab, ask: [...ask], treehid: !!L.treehid };
}

// ---- Watching -----------------------------------------------------------------------------

// The panes of a tab grouped by device, for the devices `reach` admits: {dev: [pane keys]}.
export function watchGroups(PANES, tab, reach) {
  const g = {};
  if (!tab || isRd(tab)) return g;
  for (const l of leaves(tabTree(PANES, tab))) {
    if (!reach(l.dev)) continue;
    (g[l.dev] = g[l.dev] || []).push(paneKey(l));
  }
  return g;
}

// The size key sent for a pane: columns "x" rows "+" margin.
export const sizeKey = (cols, rows, margin) => cols + 'x' + rows + '+' + (margin | 0);

// ---- Pane notes ---------------------------------------------------------------------------

// The device's state as the pane bar and overlay see it: `d` the record, `c` {copied, ended,
// repairing, connecting, failed}.
export function paneNote(d, c) {
  const remote = !d.local;
  if (c.copied) return c.copied;
  if (remote && d.ns) return '시그널 서버와 끊겼습니다 — 이 기기의 네트워크를 확인하세요';
  if (remote && !d.online) return '꺼짐';
  if (remote && c.connecting) return '연결 중';
  if (remote && c.failed) return '연결 실패';
  if (c.ended) return '세션이 종료됐습니다';
  if (c.repairing) return '연결 중…';
  if (remote && d.linkDown && d.knock) return '다시 붙는 중…';
  if (remote && d.linkDown) return '세션 서버와 끊겼습니다 — Enter 를 누르면 다시 붙습니다';
  return '';
}

// The overlay over a remote device's pane: {h, hint} or null.
export function paneOverlay(d, c) {
  if (d.local) return null;
  const lost = { h: 'Connection Lost', hint: 'Press Enter to Reconnect...' };
  if (d.ns) return lost;
  if (c.connecting) return { h: 'Connecting...', hint: '' };
  if (!d.online || c.failed) return { h: 'Connection Lost', hint: '' };
  if (c.repairing) return { h: 'Reconnecting...', hint: '' };
  if (d.linkDown && d.knock) return { h: 'Connecting...', hint: '' };
  if (d.linkDown) return lost;
  return null;
}

// ---- The view -----------------------------------------------------------------------------

// What the page gives the view: st (page state), FL, Q (page query), bridge (the window's
// bridge is present), call, quiet, shown(e), toast(text), dev(id), devices(), apply(name,...),
// draw(), log(text), devWord(d) ('conn' | 'fail' | ''), repairing(d), treeFolded(), fold(on),
// treeRow(key) (puts the tree cursor on a row key).
let C = null;
let TABS = [];
let PANES = {};
let PANEACT = {};
const FRAMES = {};    // pane key -> last sessFrame {sid, i, f}
const FULL = {};      // pane key -> the program is full-screen with the mouse on
const SENT = {};      // pane key -> size key last sent
const WL = {};        // device -> sids last sent with sess.watch
const STALE = new Set();
const ASKED = new Set();
const LAYOUTASK = new Map();  // device named in the saved layout -> its list was asked
const ELS = new Map();  // pane key -> its element (kept across rebuilds)
let WATCHACT = '';
let WATCHDEV = '';
let WATCHING = '';
let shape = '';
let sizeTimer = null;
let layoutTimer = null;
let layoutLast = null;   // the text last sent (or restored)
let layoutReady = false;  // the saved layout was read (or could not be): saving may begin
let syncSeq = 0;
let rdMount = null;
const RDVIEW = {};
let renamingTab = null;   // {key, value}
let observer = null;

const st = () => C.st;
const snap = () => ({ TABS, PANES, PANEACT, tab: st().tab });
function take(s) {
  TABS = s.TABS;
  PANES = s.PANES;
  PANEACT = s.PANEACT;
  if (s.tab !== st().tab) st().tab = s.tab;
}

export const tabs = () => TABS;
export const panes = () => PANES;
export const frames = () => FRAMES;
export const watching = () => ({ pane: WATCHACT, dev: WATCHDEV, sid: WATCHING });

// The remote desktop viewer's mount: fn(element, device id) answering its view ({close()}),
// called on every draw of the tab.
export function setRdMount(fn) {
  rdMount = fn;
}

// The view of a remote desktop tab (as its mount answered), or null.
export const rdView = (key) => (isRd(key) && RDVIEW[key]) || null;

function dev(id) {
  return C.dev(id);
}
function known(id) {
  return C.devices().some((d) => d.id === id);
}
// A device counts for sessions with the bridge there, live data and the device in the model.
export function reach(id) {
  return !!C && C.bridge && C.VL.link !== 'mock' && known(id);
}
export const linkDownAt = (id) => id !== 'local' && !!dev(id).linkDown;

export function paneActive() {
  return st().tab && !isRd(st().tab) ? activePane(PANES, PANEACT, st().tab) : '';
}

export const termEl = (key) => {
  const el = ELS.get(key);
  return el ? el.querySelector('.term') : null;
};

function sessOf(key) {
  const l = leafOfKey(key);
  return (dev(l.dev).sessions || []).find((s) => s.sid === l.sid) || null;
}

function say(e) {
  C.toast(e && e.message ? e.message : String(e));
}

export function init(c) {
  C = c;
  if (window.ResizeObserver) observer = new ResizeObserver(() => sizeSoon());
  wireTabs();
}

// ---- Lists --------------------------------------------------------------------------------

function shownAnywhere(devId, sid) {
  const key = devId + ':' + sid;
  return TABS.includes(key) || !!tabOf(snap(), key);
}

// This PC's sessions: the saved layout (unless this is a second window), then the list.
export function syncSessions() {
  if (!reach('local')) return Promise.resolve();
  const seq = ++syncSeq;
  const layout = C.Q.fresh ? Promise.resolve(null)
    : C.call('sess.layout', 'local').then((a) => (a && typeof a.v === 'string' ? a.v : ''), () => '');
  return layout.then((text) => C.call('sess.list', 'local').then((list) => {
    if (seq !== syncSeq) return;
    const d = dev('local');
    d.sessions = sessRows(d.sessions, list, d.home, () => false, false);
    d.sessGot = true;
    // The layout this window itself saved last is what it shows already (tabs opened since are
    // kept); another text is restored.
    if (text && text !== layoutLast) layoutTake(text);
    if (!C.Q.fresh) layoutReady = true;
    adoptSessions(list);
  }, () => {
    // A background read: the session banner tells of a server that is not there.
    if (seq !== syncSeq) return;
    if (!C.Q.fresh && text !== null) layoutReady = true;
  }));
}

// Another device's sessions, once, or again when forced.
export function askSessions(id, force) {
  if (id === 'local') return syncSessions();
  const d = dev(id);
  if (!d.id || d.local || !d.can.term || !reach(id)) return Promise.resolve();
  if (ASKED.has(id) && !force) return Promise.resolve();
  ASKED.add(id);
  return C.call('sess.list', id).then((list) => {
    const x = dev(id);
    x.sessions = sessRows(x.sessions, list, x.home, (sid) => shownAnywhere(id, sid), true);
    x.sessGot = true;
    x.linkDown = false;
    x.knock = null;
    LAYOUTASK.delete(id);
    C.draw();
    return true;
  }, (e) => {
    ASKED.delete(id);
    const x = dev(id);
    if (x.online && !C.devWord(x)) C.toast(x.stale ? MSG.stale : e && e.message ? e.message : String(e));
    C.draw();
    return false;
  });
}

// This PC's list adopted: panes of vanished sessions go, and tabs left without panes close.
export function adoptSessions(list) {
  const d = dev('local');
  const ids = new Set((Array.isArray(list) ? list : []).map((i) => String(i && i.id)));
  d.sessions = sessRows(d.sessions, list, d.home, () => false, false);
  d.sessGot = true;
  const before = st().tab;
  let s = snap();
  for (const k of TABS) {
    if (isRd(k)) continue;
    for (const l of leaves(tabTree(PANES, k))) {
      if (l.dev === 'local' && !ids.has(l.sid)) s = paneDropSid(s, 'local', l.sid);
    }
  }
  take(s);
  if (!TABS.includes(before)) st().tab = TABS[0] || '';
  C.draw();
}

export function noteSession(devId, info) {
  const d = dev(devId);
  if (!d.id) return;
  d.sessions = noteRow(d.sessions, info, d.home);
}

// ---- Opening, starting, ending ------------------------------------------------------------

export function openSession(devId, sid) {
  const key = devId + ':' + sid;
  const t = tabOf(snap(), key);
  if (t) PANEACT[t] = key;
  else TABS.push(key);
  const row = (dev(devId).sessions || []).find((s) => s.sid === sid);
  if (row) row.used = Date.now();
  C.apply('tabTo', t || key, 'sess', 'term');
  C.treeRow('sess', key);
}

// The grid size a new session gets: the active pane's, or the sessions area's while it has none.
function sizeHere() {
  const act = paneActive();
  const el = act ? termEl(act) : null;
  if (el && el.isConnected) return gridFit(el);
  const probe = document.querySelector('#sessions .sprobe');
  if (!probe) return { known: false };
  // The probe stands where a pane's body would: above a pane bar and the key bar.
  const kb = document.querySelector('#keybar');
  probe.style.bottom = barH() + (kb ? kb.offsetHeight : 0) + 'px';
  return gridFit(probe);
}

function openNew(devId, dir, size) {
  return C.call('sess.open', devId, { dir: dir || '', cols: size.cols, rows: size.rows }).then((info) => {
    noteSession(devId, info);
    return info;
  });
}

// Starts a session on a device in a folder ('' for its default), with an optional first command.
export function newSessionAt(devId, name, dir, cmd) {
  C.apply('mode', 'sess');
  const size = sizeHere();
  if (!size.known) {
    C.toast(MSG.size);
    return Promise.resolve(null);
  }
  return openNew(devId, dir, size).then((info) => {
    if (!info || !info.id) return null;
    if (name) {
      // The name the caller chose (a folder's, a typed command) stands for the new session.
      const row = (dev(devId).sessions || []).find((x) => x.sid === info.id);
      if (row) row.name = name;
      C.quiet('sess.rename', devId, info.id, name);
    }
    openSession(devId, info.id);
    if (cmd) C.call('sess.key', devId, info.id, cmd + '\r').catch(say);
    return info;
  }, (e) => {
    C.toast(dev(devId).name + ': ' + (e && e.message ? e.message : String(e)));
    return null;
  });
}

// Ctrl+Shift+T outside the tree and "＋": the active tab's device, in the active session's folder.
export function newHere() {
  const t = st().tab;
  if (!t) return newSessionAt('local', '', '');
  if (isRd(t)) return newSessionAt(devOf(t), '', dev(devOf(t)).home || '');
  const act = paneActive();
  const s = sessOf(act);
  return newSessionAt(devOf(act), '', s ? s.at : '');
}

// F2 in the file panels: the session this window opened last in that folder, else a new one there
// named after the folder.
export function sessHere(devId, path) {
  const d = dev(devId);
  if (!d.id || !d.can.term) {
    C.toast((d.name || devId) + ' 에는 세션이 없습니다');
    return Promise.resolve(null);
  }
  const here = (d.sessions || []).filter((x) => !x.gone && x.at === path);
  if (here.length) {
    const used = here.filter((x) => x.used > 0).sort((a, b) => b.used - a.used);
    const s = used.length ? used[0] : here[here.length - 1];
    openSession(devId, s.sid);
    return Promise.resolve(s);
  }
  const name = String(path || '').split(/[\\/]/).filter(Boolean).pop() || path;
  return newSessionAt(devId, name, path);
}

export function endSession(devId, sid) {
  const s = (dev(devId).sessions || []).find((x) => x.sid === sid);
  if (reach(devId) && s && !s.gone) {
    return C.call('sess.close', devId, sid).catch(say);
  }
  dropSession(devId, sid);
  return Promise.resolve();
}

function dropSession(devId, sid) {
  const d = dev(devId);
  if (d.sessions) d.sessions = d.sessions.filter((x) => x.sid !== sid);
  take(paneDropSid(snap(), devId, sid));
  delete FRAMES[devId + ':' + sid];
  C.draw();
}

export function renameSession(devId, sid, typed) {
  const s = (dev(devId).sessions || []).find((x) => x.sid === sid);
  const name = String(typed || '').trim();
  if (!s || !name || name === s.name) return Promise.resolve();
  return C.call('sess.rename', devId, sid, name).then(() => {
    s.name = name;
    C.draw();
  }, say);
}

// "탭 연결…": asks for the place and puts the session there.
export async function attachAsk(devId, sid) {
  const key = devId + ':' + sid;
  const here = paneAddr(PANES, TABS, key).replace(/[[\]]/g, '');
  const typed = await askBox({
    title: '탭 연결',
    lines: [
      '붙일 자리를 탭:칸 으로 칩니다 (예 1:2). 칸이 하나인 탭은 탭 번호만.',
      '이 세션이 이미 떠 있으면 그 자리의 세션과 자리를 맞바꿉니다.',
      '트리에만 있던 세션이면, 그 자리의 세션은 놀고 있으면 닫히고 명령이 돌고 있으면 떼어 둡니다.',
    ],
    input: { value: here },
    ok: '연결',
  });
  if (typed === null) return null;
  return attachTo(key, typed);
}

export function attachTo(key, typed) {
  const r = placeAt(snap(), key, typed);
  if (r.msg) {
    C.toast(r.msg);
    return r;
  }
  take(r.s);
  C.apply('tabTo', r.s.tab, 'sess', 'term');
  if (r.close) {
    const l = leafOfKey(r.close);
    C.call('sess.close', l.dev, l.sid, true).then((a) => {
      if (a && a.closed) C.toast(MSG.idleClosed);
    }, say);
  }
  return r;
}

// The remote desktop of a device as a tab, once per device.
export function rdOpen(devId) {
  const key = devId + ':@rd';
  if (!TABS.includes(key)) TABS.push(key);
  C.apply('tabTo', key, 'sess', 'term');
  C.treeRow('rd', devId);
}

// ---- Tabs and panes -----------------------------------------------------------------------

export function tabGo(key) {
  if (!TABS.includes(key)) return;
  C.apply('tabTo', key, 'sess', 'term');
}

export function closeTab(key) {
  const i = TABS.indexOf(key);
  if (i < 0) return;
  const wasAct = st().tab === key;
  TABS = TABS.filter((k) => k !== key);
  delete PANES[key];
  delete PANEACT[key];
  if (RDVIEW[key]) {
    if (RDVIEW[key].close) RDVIEW[key].close();
    delete RDVIEW[key];
  }
  if (wasAct) C.apply('tabTo', afterClose(TABS, i), null, TABS.length ? null : 'tree');
  else C.draw();
}

// Ctrl+Shift+W: a tab of one pane closes, else its active pane leaves it.
export function paneClose() {
  const t = st().tab;
  if (!t) return;
  const ls = leaves(tabTree(PANES, t));
  if (isRd(t) || ls.length <= 1) {
    closeTab(t);
    return;
  }
  const act = activePane(PANES, PANEACT, t);
  const tree = paneWithout(tabTree(PANES, t), act);
  PANES = { ...PANES, [t]: tree };
  take(tabRekeyAll(snap()));
  C.draw();
}

// Ctrl+Shift+= and Ctrl+Shift+-: a new session beside the active pane.
export function split(dir) {
  const t = st().tab;
  if (st().mode !== 'sess' || !t || isRd(t)) return Promise.resolve(null);
  const act = activePane(PANES, PANEACT, t);
  const l = leafOfKey(act);
  if (!reach(l.dev)) {
    C.toast(MSG.noSplit);
    return Promise.resolve(null);
  }
  const el = termEl(act);
  const size = el ? gridFit(el) : { known: false };
  if (!size.known) {
    C.toast(MSG.size);
    return Promise.resolve(null);
  }
  const s = sessOf(act);
  return openNew(l.dev, s ? s.at : '', size).then((info) => {
    if (!info || !info.id) return null;
    const key = l.dev + ':' + info.id;
    const tab = tabOf(snap(), act) || t;
    PANES = { ...PANES, [tab]: paneSplit(tabTree(PANES, tab), act, { dev: l.dev, sid: info.id }, dir) };
    PANEACT = { ...PANEACT, [tab]: key };
    C.draw();
    return info;
  }, say);
}

export function activate(key) {
  const t = tabOf(snap(), key);
  if (!t) return;
  PANEACT = { ...PANEACT, [t]: key };
  if (st().tab !== t || st().focus !== 'term') C.apply('tabTo', t, 'sess', 'term');
  else C.draw();
}

function paneRects() {
  const out = {};
  for (const el of document.querySelectorAll('#sessions .spane')) {
    const r = el.getBoundingClientRect();
    out[el.dataset.pane] = { x: r.left, y: r.top, w: r.width, h: r.height };
  }
  return out;
}

// Alt+arrow.
export function paneMove(dir) {
  const act = paneActive();
  const to = act ? paneNeighbour(paneRects(), act, dir) : '';
  if (to) activate(to);
}

// The path of branches from the root to a leaf: [{node, i}] with i the kid holding it.
function pathTo(tree, key) {
  if (!tree.kids) return paneKey(tree) === key ? [] : null;
  for (let i = 0; i < tree.kids.length; i++) {
    const p = pathTo(tree.kids[i], key);
    if (p) return [{ node: tree, i }, ...p];
  }
  return null;
}

function minPx(dir) {
  const el = termEl(paneActive());
  const m = el ? gridMetrics(el) : { cw: 8, ch: 16 };
  return dir === 'h' ? PANE_MIN_COLS * m.cw : PANE_MIN_ROWS * (m.ch || m.rh) + barH();
}

function barH() {
  const v = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--panebar-h'));
  return Number.isFinite(v) ? v : 22;
}

// Moves the border `i` (between kids i and i + 1) of a branch by d pixels.
function moveBorder(node, i, d) {
  const el = branchEl(node);
  if (!el) return false;
  const kids = Array.from(el.children).filter((k) => !k.classList.contains('psplit'));
  const side = node.dir === 'h' ? 'width' : 'height';
  const a = kids[i].getBoundingClientRect()[side];
  const b = kids[i + 1].getBoundingClientRect()[side];
  const f = paneResize(fracOf(node), i, a, b, d, minPx(node.dir));
  if (!f) return false;
  node.frac = f;
  C.draw();
  return true;
}

const BRANCH = new WeakMap();
const branchEl = (node) => BRANCH.get(node) || null;

// Alt+Shift+arrow: the nearest enclosing branch of that direction, by one cell.
export function paneGrow(dir) {
  const t = st().tab;
  const act = paneActive();
  if (!act) return;
  const want = dir === 'Up' || dir === 'Down' ? 'v' : 'h';
  const path = pathTo(tabTree(PANES, t), act) || [];
  for (let j = path.length - 1; j >= 0; j--) {
    const { node, i } = path[j];
    if (node.dir !== want) continue;
    const before = dir === 'Left' || dir === 'Up';
    let border = before ? i - 1 : i;
    if (border < 0) border = 0;
    if (border > node.kids.length - 2) border = node.kids.length - 2;
    const m = gridMetrics(termEl(act));
    const step = want === 'h' ? m.cw : m.ch || m.rh;
    // The pane grows away from the moved border: Left and Up move it towards the start.
    const d = (dir === 'Left' || dir === 'Up') ? -step : step;
    moveBorder(node, border, d);
    return;
  }
}

// ---- Events -------------------------------------------------------------------------------

export const EVENTS = {
  sess(p, device) {
    const id = device || 'local';
    if (!p || !p.sid || !(WL[id] || []).includes(p.sid)) return;
    const key = id + ':' + p.sid;
    takeFrame(key, p);
    const full = !!(p.f && p.f.alt && p.f.mo);
    if (full !== !!FULL[key]) {
      FULL[key] = full;
      sizeSoon();
    }
    if (p.i) noteSession(id, p.i);
    C.draw();
  },
  sessInfo(p, device) {
    noteSession(device || 'local', p && p.i ? p.i : p);
    C.draw();
  },
  sessGone(p, device) {
    if (!p || !p.sid) return;
    dropSession(device || 'local', String(p.sid));
  },
  sessLink(p, device) {
    const id = device || 'local';
    const up = !!(p && p.up);
    if (!up || (p && p.again)) STALE.add(id);
    if (id !== 'local') {
      const d = dev(id);
      if (!d.id) return;
      if (up) {
        d.linkDown = false;
        d.knock = null;
        askSessions(id, true);
      } else {
        d.sessGot = false;
        d.linkDown = true;
        d.knock = null;
        C.draw();
      }
      return;
    }
    if (up) {
      C.VL.sess = '';
      syncSessions();
    } else {
      C.VL.sess = p && p.why ? String(p.why) : 'died';
      adoptSessions([]);
    }
  },
};

// Waking a device whose session link is down.
export function knock(id) {
  const d = dev(id);
  if (!d.id || d.local || !d.linkDown || d.knock) return;
  d.knock = Date.now();
  C.draw();
  askSessions(id, true).finally(() => {
    const x = dev(id);
    x.knock = null;
    C.draw();
  });
}

// A model arrived: a link-down device that was out of reach (not in the model, or offline) and
// is back is woken.
export function modelChanged(before) {
  const was = new Map(before.map((d) => [d.id, d]));
  for (const d of C.devices()) {
    const o = was.get(d.id);
    if (d.linkDown && d.online && (!o || !o.online)) knock(d.id);
  }
}

// ---- Watching and sizes -------------------------------------------------------------------

function paneSize(key) {
  const el = termEl(key);
  if (!el || !el.isConnected) return { cols: 0, rows: 0, known: false, margin: 0 };
  const f = gridFit(el);
  const margin = FULL[key] && f.known ? f.rows : 0;
  if (FULL[key] && f.known) bigRows(key, f.rows);
  return { ...f, margin };
}

function forgetPane(key) {
  delete FRAMES[key];
  delete SENT[key];
  delete FULL[key];
  sbReset(key);
  bigDrop(key);
}

function sessWatch() {
  const t = st().tab;
  const groups = st().mode === 'sess' ? watchGroups(PANES, t, reach) : {};
  const act = paneActive();
  const l = act ? leafOfKey(act) : null;
  if (l && groups[l.dev] && groups[l.dev].includes(act)) {
    WATCHACT = act;
    WATCHDEV = l.dev;
    WATCHING = l.sid;
  } else {
    WATCHACT = WATCHDEV = WATCHING = '';
  }
  for (const id of Object.keys(WL)) {
    if (groups[id]) continue;
    if (!linkDownAt(id)) C.quiet('sess.watch', id, []);
    for (const sid of WL[id]) forgetPane(id + ':' + sid);
    delete WL[id];
    STALE.delete(id);
  }
  for (const [id, keys] of Object.entries(groups)) {
    const sids = keys.map((k) => leafOfKey(k).sid);
    const same = WL[id] && WL[id].join('\n') === sids.join('\n');
    if (same && !STALE.has(id)) continue;
    for (const sid of WL[id] || []) if (!sids.includes(sid)) forgetPane(id + ':' + sid);
    WL[id] = sids;
    const d = dev(id);
    if (!d.local && (!d.can.term || d.linkDown)) {
      STALE.add(id);
      continue;
    }
    STALE.delete(id);
    const live = keys.filter((k) => {
      const s = sessOf(k);
      return !(s && s.gone);
    });
    if (live.length === 0) {
      C.quiet('sess.watch', id, []);
      continue;
    }
    const args = live.map((k) => {
      const z = paneSize(k);
      const a = { sid: leafOfKey(k).sid, cols: z.known ? z.cols : 0, rows: z.known ? z.rows : 0 };
      if (z.margin) a.margin = z.margin;
      if (z.known) SENT[k] = sizeKey(z.cols, z.rows, z.margin);
      return a;
    });
    C.call('sess.watch', id, args).then((ans) => {
      if (!Array.isArray(ans)) {
        C.toast(MSG.watchShape);
        return;
      }
      for (const p of ans) {
        if (p && p.sid && (WL[id] || []).includes(p.sid)) takeFrame(id + ':' + p.sid, p);
      }
      C.draw();
      sizeSoon();
    }, () => {
      if (id === 'local') {
        syncSessions();
        return;
      }
      askSessions(id, true).then((listed) => {
        // Only a list that came tells that a watched session ended; a failed one tells nothing.
        const rows = dev(id).sessions || [];
        if (listed && sids.some((sid) => (rows.find((r) => r.sid === sid) || { gone: true }).gone)) {
          STALE.add(id);
          C.draw();
        }
      });
    });
  }
}

// A frame kept for its pane; the lines that scrolled off the last one join the held history.
function takeFrame(key, p) {
  FRAMES[key] = p;
  if (p.f && Array.isArray(p.f.l)) sbFollow(key, p.f);
}

function sizeSoon() {
  if (sizeTimer !== null) clearTimeout(sizeTimer);
  sizeTimer = setTimeout(() => {
    sizeTimer = null;
    syncTermSize();
  }, SIZE_WAIT);
}

export function syncTermSize() {
  const t = st().tab;
  if (!t || isRd(t)) return;
  const act = activePane(PANES, PANEACT, t);
  const parts = [];
  for (const l of leaves(tabTree(PANES, t))) {
    const key = paneKey(l);
    if (!reach(l.dev)) continue;
    const z = paneSize(key);
    if (!z.known) continue;
    const k = sizeKey(z.cols, z.rows, z.margin);
    const el = termEl(key);
    parts.push(key + '=' + k + (el ? '@' + el.clientWidth + 'x' + el.clientHeight : ''));
    if (k === SENT[key]) continue;
    if (gridSelRange(act)) gridSelClear();
    SENT[key] = k;
    if (!linkDownAt(l.dev)) C.call('sess.resize', l.dev, l.sid, z.cols, z.rows, z.margin).catch(say);
  }
  C.log('fit tab=' + t + ' ' + parts.join(' '));
}

// ---- Layout saving ------------------------------------------------------------------------

function layoutSave() {
  if (C.Q.fresh || !layoutReady || !reach('local')) return;
  const text = layoutText(snap(), C.treeFolded());
  if (text === layoutLast) {
    if (layoutTimer !== null) {
      clearTimeout(layoutTimer);
      layoutTimer = null;
    }
    return;
  }
  if (layoutTimer !== null) clearTimeout(layoutTimer);
  layoutTimer = setTimeout(() => {
    layoutTimer = null;
    const now = layoutText(snap(), C.treeFolded());
    if (now === layoutLast) return;
    layoutLast = now;
    C.quiet('sess.layout', 'local', now);
  }, LAYOUT_WAIT);
}

export function layoutTake(text) {
  const m = layoutMerge(snap(), text, {
    ready: (id) => !!dev(id).sessGot,
    localSids: (dev('local').sessions || []).map((s) => s.sid),
  });
  if (!m) return;
  take(m);
  for (const id of m.ask) LAYOUTASK.set(id, false);
  C.fold(m.treehid);
  layoutLast = layoutText(snap(), m.treehid);
}

// Other devices named in the saved layout: asked once they are known, until listed. A list that
// fails is not asked again on every redraw (the device's link coming up asks it).
export function layoutAsk() {
  for (const [id, asked] of Array.from(LAYOUTASK)) {
    const d = dev(id);
    if (!d.id) continue;
    if (d.sessGot) {
      LAYOUTASK.delete(id);
      continue;
    }
    if (asked) continue;
    LAYOUTASK.set(id, true);
    askSessions(id);
  }
}

// ---- Drawing ------------------------------------------------------------------------------

function stateOf(d, key) {
  const s = key && !isRd(key) ? sessOf(key) : null;
  const w = C.devWord(d);
  return {
    copied: INPUT ? INPUT.copyNote(key) : '',
    ended: !!(s && s.gone),
    repairing: C.repairing(d),
    connecting: w === 'conn',
    failed: w === 'fail',
  };
}

function shapeOf(n) {
  return n.kids ? n.dir + '(' + n.kids.map(shapeOf).join(',') + ')' : paneKey(n);
}

function leafEl(key) {
  let el = ELS.get(key);
  if (el) return el;
  el = document.createElement('div');
  el.className = 'spane';
  el.dataset.pane = key;
  const body = document.createElement('div');
  body.className = isRd(key) ? 'sbody rdbody' : 'sbody term';
  body.dataset.pane = key;
  const ov = document.createElement('div');
  ov.className = 'pov';
  ov.hidden = true;
  const bar = document.createElement('div');
  bar.className = 'pbar';
  bar.innerHTML = '<span class="paddr"></span><span class="pwhere"><bdi></bdi></span><span class="pnote"></span>';
  el.append(body, ov, bar);
  el.addEventListener('mousedown', () => {
    if (!isRd(key)) activate(key);
    else if (st().tab !== key || st().focus !== 'term') C.apply('tabTo', key, 'sess', 'term');
  });
  if (observer && !isRd(key)) observer.observe(body);
  ELS.set(key, el);
  return el;
}

function build(n, path) {
  if (!n.kids) return leafEl(paneKey(n));
  const el = document.createElement('div');
  el.className = 'pbranch ' + (n.dir === 'v' ? 'v' : 'h');
  n.kids.forEach((k, i) => {
    if (i > 0) {
      const sp = document.createElement('div');
      sp.className = 'psplit';
      sp.dataset.i = String(i - 1);
      el.appendChild(sp);
    }
    el.appendChild(build(k, path + '.' + i));
  });
  return el;
}

// Weights and branch elements, walked in the same order as build.
function weigh(n, el) {
  if (!n.kids) return;
  BRANCH.set(n, el);
  const f = fracOf(n);
  const kids = Array.from(el.children).filter((k) => !k.classList.contains('psplit'));
  n.kids.forEach((k, i) => {
    kids[i].style.flex = f[i] + ' 1 0';
    weigh(k, kids[i]);
  });
}

function drawPanes(area) {
  const t = st().tab;
  let root = area.querySelector(':scope > .proot');
  if (!t) {
    if (root) root.remove();
    shape = '';
    area.classList.add('empty');
    return;
  }
  area.classList.remove('empty');
  const tree = isRd(t) ? leafOfKey(t) : tabTree(PANES, t);
  const sh = t + '|' + shapeOf(tree);
  if (sh !== shape || !root) {
    if (root) root.remove();
    root = document.createElement('div');
    root.className = 'proot';
    root.appendChild(build(tree, ''));
    area.appendChild(root);
    shape = sh;
    const live = new Set(leaves(tree).map(paneKey));
    for (const [k, el] of ELS) {
      if (live.has(k)) continue;
      if (observer) observer.unobserve(el.querySelector('.sbody'));
      ELS.delete(k);
    }
    sizeSoon();
  }
  weigh(tree, root.firstElementChild);
  const act = isRd(t) ? t : activePane(PANES, PANEACT, t);
  const sessMode = st().mode === 'sess';
  for (const l of leaves(tree)) {
    const key = paneKey(l);
    const el = ELS.get(key);
    const d = dev(l.dev);
    const s = stateOf(d, key);
    el.classList.toggle('act', key === act);
    const bar = el.querySelector('.pbar');
    bar.querySelector('.paddr').textContent = isRd(key) ? paneAddr({}, TABS, key) || '[' + (TABS.indexOf(t) + 1) + ']' : paneAddr(PANES, TABS, key);
    const row = isRd(key) ? null : sessOf(key);
    bar.querySelector('.pwhere bdi').textContent = isRd(key)
      ? d.name + ' · 원격 데스크탑'
      : d.name + ':' + ((row && row.at) || d.home || '');
    bar.querySelector('.pnote').textContent = key === act && sessMode && !isRd(key) ? paneNote(d, s) : '';
    const ov = el.querySelector('.pov');
    const o = sessMode && !isRd(key) ? paneOverlay(d, s) : null;
    ov.hidden = !o;
    if (o) {
      ov.innerHTML = '<div class="povh"></div><div class="povhint"></div>';
      ov.firstChild.textContent = o.h;
      ov.lastChild.textContent = o.hint;
    }
    const body = el.querySelector('.sbody');
    if (isRd(key)) {
      // The viewer is mounted on every draw: the same view moves to this element.
      if (rdMount) RDVIEW[key] = rdMount(body, l.dev) || RDVIEW[key] || {};
      if (key === act && sessMode && st().focus === 'term') rdFocus(body);
      continue;
    }
    const fr = FRAMES[key];
    if (fr && fr.f && Array.isArray(fr.f.l)) {
      // Held history joins above the screen: a pane at its end stays there as frames come.
      const atEnd = gridAtBottom(body);
      const t0 = performance.now();
      const drew = drawGrid(body, gridView(fr.f, key));
      if (drew && atEnd) gridToBottom(body);
      if (INPUT) {
        if (drew) INPUT.drawn(key, performance.now() - t0);
        else INPUT.drawn(key);
      }
      bigPay(key);
    }
  }
  if (INPUT) INPUT.place();
}

// The chosen remote desktop tab takes the keyboard focus unless it or a text field holds it.
function rdFocus(body) {
  const a = document.activeElement;
  if (a && (body.contains(a) || a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.isContentEditable)) return;
  const root = body.querySelector('[tabindex]') || body;
  if (!root.hasAttribute('tabindex')) root.tabIndex = 0;
  root.focus({ preventScroll: true });
}

// A remote desktop tab's label: the icon, the sound switch while its view shows a picture, the
// device's name.
function rdLabelHtml(k, name) {
  const v = RDVIEW[k];
  if (!v || !v.shows || !v.shows()) return E(RD_ICON + ' ' + name);
  const on = v.soundOn();
  return `${E(RD_ICON)} <button type="button" class="tsnd${on ? ' on' : ''}" title="${A(RD_SOUND_TITLE(on))}">` +
         `${E(RD_SOUND_ICON(on))}</button> ${E(name)}`;
}

function tabsHtml(k, i, act) {
  const d = dev(devOf(k));
  const s = isRd(k) ? null : sessOf(k);
  const label = tabLabel(k, d.name, d.local, s ? s.name : k.slice(k.indexOf(':') + 1));
  if (renamingTab && renamingTab.key === k) {
    return `<div class="stab act renaming" data-tab="${A(k)}"><span class="tnum">${i + 1}</span>` +
           `<input class="rename tabrename" type="text" value="${A(renamingTab.value)}" spellcheck="false"></div>`;
  }
  return `<div class="stab${k === act ? ' act' : ''}" data-tab="${A(k)}"><span class="tnum">${i + 1}</span>` +
         `<span class="tlabel">${isRd(k) ? rdLabelHtml(k, d.name) : E(label)}</span><span class="tx" title="닫기">✕</span></div>`;
}

function drawTabs() {
  const box = document.querySelector('#tabs');
  if (!box) return;
  const html = TABS.map((k, i) => tabsHtml(k, i, st().tab)).join('');
  if (box.dataset.h !== html) {
    box.innerHTML = html;
    box.dataset.h = html;
    const input = box.querySelector('input.tabrename');
    if (input) {
      input.focus();
      input.select();
    }
  }
  const cur = box.querySelector('.stab.act');
  if (cur && box.dataset.at !== st().tab) {
    box.dataset.at = st().tab;
    cur.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }
  scrollMarks();
}

function scrollMarks() {
  const box = document.querySelector('#tabs');
  const over = box.scrollWidth > box.clientWidth + 1;
  const bar = document.querySelector('#tabbar');
  bar.classList.toggle('over', over);
  bar.querySelector('.tsl').disabled = !over || box.scrollLeft <= 0;
  bar.querySelector('.tsr').disabled = !over || box.scrollLeft + box.clientWidth >= box.scrollWidth - 1;
}

// Called at the end of the page's every redraw.
export function draw() {
  const area = document.querySelector('#sessions');
  if (!area || !C) return;
  if (!area.querySelector('.sprobe')) {
    const p = document.createElement('div');
    p.className = 'sprobe term';
    area.appendChild(p);
  }
  drawTabs();
  drawPanes(area);
  const kb = document.querySelector('#keybar');
  if (INPUT && kb) INPUT.keybar(kb);
  sessWatch();
  layoutAsk();
  layoutSave();
}

// The tab address of a session for the tree ("2" or "2:1"), or ''.
export function tabPos(devId, sid) {
  return paneAddr(PANES, TABS, devId + ':' + sid).replace(/[[\]]/g, '');
}

// ---- Pointer on the tab bar and splitters -------------------------------------------------

function wireTabs() {
  const bar = document.querySelector('#tabbar');
  const box = document.querySelector('#tabs');
  if (!bar || !box) return;
  box.addEventListener('click', (e) => {
    const tab = e.target.closest('.stab');
    if (!tab || tab.classList.contains('renaming')) return;
    const snd = e.target.closest('.tsnd');
    const v = snd ? rdView(tab.dataset.tab) : null;
    if (v) {
      v.sound(!v.soundOn());
      C.draw();
      return;
    }
    if (e.target.classList.contains('tx')) closeTab(tab.dataset.tab);
    else tabGo(tab.dataset.tab);
  });
  box.addEventListener('contextmenu', (e) => {
    const tab = e.target.closest('.stab');
    if (!tab) return;
    e.preventDefault();
    const k = tab.dataset.tab;
    if (isRd(k)) return;
    openMenu({ x: e.clientX, y: e.clientY }, [{
      label: '이름 변경', icon: 'rename', act: 'rename', run: () => {
        const s = sessOf(k);
        renamingTab = { key: k, value: s ? s.name : '' };
        C.draw();
      },
    }], { keys: true });
  });
  box.addEventListener('keydown', (e) => {
    if (!renamingTab || !e.target.classList.contains('tabrename')) return;
    e.stopPropagation();
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      const l = leafOfKey(renamingTab.key);
      const v = e.target.value;
      renamingTab = null;
      renameSession(l.dev, l.sid, v).then(() => C.draw());
    } else if (e.key === 'Escape') {
      e.preventDefault();
      renamingTab = null;
      C.draw();
    }
  });
  box.addEventListener('focusout', (e) => {
    if (renamingTab && e.target.classList.contains('tabrename')) {
      renamingTab = null;
      setTimeout(() => C.draw(), 0);
    }
  });
  box.addEventListener('wheel', (e) => {
    if (!e.deltaY || e.deltaX) return;
    e.preventDefault();
    box.scrollLeft += e.deltaY;
  }, { passive: false });
  box.addEventListener('scroll', scrollMarks);
  const by = (sign) => box.scrollBy({ left: sign * box.clientWidth * 0.8, behavior: 'smooth' });
  bar.querySelector('.tsl').addEventListener('click', () => by(-1));
  bar.querySelector('.tsr').addEventListener('click', () => by(1));
  bar.querySelector('#tabnew').addEventListener('click', () => newHere());
  const area = document.querySelector('#sessions');
  area.addEventListener('pointerdown', splitterDown);
  area.addEventListener('dblclick', (e) => {
    const sp = e.target.closest('.psplit');
    if (!sp) return;
    const node = nodeOfBranch(sp.parentElement);
    if (!node) return;
    delete node.frac;
    C.draw();
  });
}

function nodeOfBranch(el) {
  const t = st().tab;
  if (!t) return null;
  let found = null;
  const walk = (n) => {
    if (!n.kids) return;
    if (BRANCH.get(n) === el) found = n;
    n.kids.forEach(walk);
  };
  walk(tabTree(PANES, t));
  return found;
}

// Dragging a splitter moves its border in whole cells.
function splitterDown(e) {
  const sp = e.target.closest && e.target.closest('.psplit');
  if (!sp) return;
  const node = nodeOfBranch(sp.parentElement);
  if (!node) return;
  e.preventDefault();
  const i = Number(sp.dataset.i);
  const h = node.dir === 'h';
  const m = gridMetrics(termEl(paneActive()) || document.querySelector('#sessions .sprobe'));
  const cell = (h ? m.cw : m.ch || m.rh) || 8;
  const start = h ? e.clientX : e.clientY;
  let moved = 0;
  sp.setPointerCapture(e.pointerId);
  document.body.classList.add('resizing');
  const move = (ev) => {
    const want = Math.round(((h ? ev.clientX : ev.clientY) - start) / cell) * cell;
    if (want === moved) return;
    if (moveBorder(node, i, want - moved)) moved = want;
  };
  const up = () => {
    sp.removeEventListener('pointermove', move);
    sp.removeEventListener('pointerup', up);
    document.body.classList.remove('resizing');
  };
  sp.addEventListener('pointermove', move);
  sp.addEventListener('pointerup', up);
}

// ---- Keys ---------------------------------------------------------------------------------

// The page-wide shortcuts of the sessions view; answers true when the key was one.
export function keyAct(a) {
  switch (a.act) {
    case 'tabGo': {
      const k = TABS[a.n - 1];
      if (k) tabGo(k);
      return true;
    }
    case 'sessNew':
      if (st().focus === 'tree') {
        const d = C.treeDev();
        newSessionAt(d || 'local', '', '');
      } else newHere();
      return true;
    case 'paneClose': paneClose(); return true;
    case 'splitH': split('h'); return true;
    case 'splitV': split('v'); return true;
    case 'paneMove': paneMove(a.dir); return true;
    case 'paneGrow': paneGrow(a.dir); return true;
    case 'termClear':
      if (INPUT) INPUT.clearScreen();
      return true;
    case 'inkOff':
      if (INPUT) INPUT.inkOff();
      return true;
    default: return false;
  }
}

export { splitDir };

// Keys the terminal has while no input handler takes them: Enter wakes a device whose session
// link is down.
export function termKeyDown(e) {
  if (INPUT && st().focus === 'term' && WATCHACT) {
    if (INPUT.keyDown(e)) e.preventDefault();
    return;
  }
  if (e.key !== 'Enter' || st().focus !== 'term') return;
  const act = paneActive();
  if (act && linkDownAt(devOf(act))) {
    e.preventDefault();
    knock(devOf(act));
  }
}

// What the terminal input takes from the view (the contract written at the top of terminput.js).
export function inputCtx() {
  return {
    call: C.call,
    mode: () => st().mode,
    target: () => (WATCHACT ? { pane: WATCHACT, dev: WATCHDEV, sid: WATCHING } : null),
    termFocused: () => st().mode === 'sess' && st().focus === 'term' && !!WATCHACT,
    rd: () => (st().mode === 'sess' ? rdView(st().tab) : null),
    rdGrab: () => {
      const v = st().mode === 'sess' ? rdView(st().tab) : null;
      if (!v) return;
      if (v.grabbed()) v.ungrab();
      else {
        if (st().focus !== 'term') C.apply('focus', 'term');
        v.grab();
      }
      C.draw();
    },
    pane: (key) => {
      const el = termEl(key);
      const fr = FRAMES[key];
      if (!el || !fr || !fr.f) return null;
      return { el, f: fr.f, v: gridView(fr.f, key), key };
    },
    watched: (sid) => Object.values(WL).some((l) => l.includes(sid)),
    linkDown: (id) => linkDownAt(id),
    signalGone: (id) => id !== 'local' && !!dev(id).ns,
    knock,
    devName: (id) => dev(id).name,
    reachable: (id) => reach(id),
    activate,
    redraw: () => C.draw(),
    show: (m, ms) => C.toast(m, ms),
    ask: (o) => askBox(o),
    help: () => C.help(),
    dialogOpen: () => C.dialogOpen(),
    newSessionAt,
    storage: (() => {
      try {
        return window.localStorage;
      } catch (_) {
        return null;
      }
    })(),
  };
}

// The terminal input's side (what termInputInit answers): keys, the copy note, drawn panes.
let INPUT = null;
export function useInput(api) {
  INPUT = api;
  // The big board pays its debt as wheel-up presses to the session behind the pane's key.
  bigPayTo((key, x, y, n) => {
    const at = key.indexOf(':');
    if (INPUT && at > 0) INPUT.wheelUps(key.slice(0, at), key.slice(at + 1), x, y, n);
  });
}
export const input = () => INPUT;
