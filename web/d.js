// The diagnostics window's page: the peers, the now row, the five-minute graph, the speed test,
// the history of a peer or the device's own events, and the log export. All data comes through
// the page bridge and the window's events; the rules live in diag.js.
import { E } from './parts.js';
import * as D from './diag.js';

const BRIDGE = window.vantrelBridge === true && typeof window.vantrel === 'function';
const call = (method, ...args) => (BRIDGE ? window.vantrel(method, ...args) : Promise.reject(new Error('브리지가 없다: ' + method)));
const msgOf = (e) => (e && e.message ? e.message : String(e));
const $ = (s) => document.querySelector(s);

const S = {
  sel: '*',
  model: null,
  every: D.EVERY,
  points: D.POINTS,
  rings: {},
  recs: {},
  recOn: true,
  recErr: '',
  days: {},
  probe: {},       // peer → {down, up, err}
  probing: '',     // the peer under test
  conn: { peer: '', at: 0, err: '' },
  logMsg: '',
  timer: 0,
};

const ownId = () => (D.selfOf(S.model) || {}).device_id || '';
const peer = (id) => D.peersOf(S.model).find((d) => d.device_id === id) || null;
const hostEv = () => D.hostRows(S.recs['*'] || [], ownId(), Date.now());

// ---- Drawing ------------------------------------------------------------------------------

function drawSide() {
  $('#dside').innerHTML = D.sideHTML(S.model, S.sel, S.logMsg);
}

function drawNow() {
  const now = Date.now();
  const d = peer(S.sel);
  // The pressed state goes once the device tells of its own attempt.
  if (S.conn.peer && (!d || d.can_close || D.isUp(d))) S.conn = { peer: '', at: 0, err: '' };
  $('#nowrow').innerHTML = D.nowHTML({
    model: S.model, sel: S.sel, ring: S.rings[S.sel] || [], now,
    pressed: S.conn.peer === S.sel ? S.conn.at : 0, connErr: S.conn.peer === S.sel ? S.conn.err : '',
  });
}

function drawGraph() {
  const now = Date.now();
  const pts = D.series(S.sel, S.rings, S.every);
  const { t0, t1 } = D.graphWindow(pts, S.every, S.points, now);
  const ev = hostEv();
  let marks;
  if (S.sel === '*') {
    marks = D.hostMarks(ev, t0, t1);
  } else {
    const own = ownId();
    const deaths = (S.recs[S.sel] || []).filter((r) => r.kind === 'death' && r.by === own);
    marks = D.peerMarks(pts, deaths, ev, t0, t1);
  }
  $('#graph').innerHTML = D.graphSVG({ pts, every: S.every, points: S.points, now, marks });
}

function drawHistory() {
  const now = Date.now();
  const isPeer = S.sel !== '*';
  $('#histhead').textContent = isPeer ? D.HISTORY_HEAD.peer : D.HISTORY_HEAD.all;
  const lines = isPeer
    ? D.rows({ recs: S.recs[S.sel] || [], own: ownId(), ring: S.rings[S.sel] || [], hostEv: hostEv(), every: S.every, now })
    : hostEv();
  $('#hist').innerHTML = D.historyHTML({ sel: S.sel, lines, days: S.days, now, on: S.recOn, err: S.recErr });
  const note = $('#recnote');
  note.hidden = S.recOn;
  note.textContent = S.recOn ? '' : D.REC_OFF;
}

function drawProbe() {
  const row = $('#proberow');
  row.hidden = S.sel === '*';
  const btn = $('#probebtn');
  btn.disabled = !!S.probing;
  btn.title = D.PROBE_TIP;
  const r = S.probe[S.sel];
  let text = '';
  if (r) {
    if (r.err) text = '속도 테스트가 못 끝났습니다: ' + r.err;
    else text = ['down', 'up'].filter((k) => k in r).map((k) => D.probeText(k, r[k])).join(' · ');
  }
  $('#probeout').textContent = text;
}

function draw() {
  document.title = D.titleOf(S.model, S.sel);
  drawSide();
  drawNow();
  drawGraph();
  drawProbe();
  drawHistory();
}

// ---- Loading ------------------------------------------------------------------------------

async function loadRecs(key, fresh) {
  if (fresh) S.recs[key] = [];
  const held = S.recs[key] || [];
  const since = held.length ? held[held.length - 1].t || 0 : 0;
  try {
    const a = await call('diag.records', key === '*' ? '' : key, since);
    S.recOn = !!(a && a.on);
    S.recErr = (a && a.err) || '';
    const more = (a && Array.isArray(a.records) ? a.records : []).filter((r) => r && typeof r === 'object');
    S.recs[key] = (S.recs[key] || []).concat(more);
  } catch (e) {
    S.recErr = msgOf(e);
  }
  if (key === S.sel || key === '*') {
    drawGraph();
    drawHistory();
  }
}

function loadNew() {
  loadRecs(S.sel, false);
  if (S.sel !== '*') loadRecs('*', false);
}

async function loadRings() {
  try {
    const a = await call('diag.rings');
    if (a && a.every_ms > 0) S.every = a.every_ms;
    if (a && a.points > 0) S.points = a.points;
    if (a && a.rings && typeof a.rings === 'object') S.rings = a.rings;
  } catch (_) {
    // The graph stays empty until samples arrive.
  }
}

// ---- Acts ---------------------------------------------------------------------------------

function pick(id) {
  S.sel = id || '*';
  S.conn.err = '';
  $('#relayask').hidden = true;
  draw();
  loadRecs(S.sel, true);
  if (S.sel !== '*') loadRecs('*', false);
}

async function connect() {
  const d = peer(S.sel);
  if (!d) return;
  S.conn = { peer: d.device_id, at: Date.now(), err: '' };
  drawNow();
  try {
    await call('daemon.tunnel', d.name, true);
  } catch (e) {
    if (S.conn.peer === d.device_id) S.conn = { peer: d.device_id, at: 0, err: msgOf(e) };
  }
  drawNow();
  setTimeout(drawNow, D.CONN_HOLD + 50);
}

async function runProbe(id) {
  S.probing = id;
  const r = (S.probe[id] = {});
  drawProbe();
  try {
    for (const dir of ['down', 'up']) {
      r[dir] = null;
      drawProbe();
      r[dir] = await call('diag.probe', id, dir);
      drawProbe();
    }
  } catch (e) {
    r.err = msgOf(e);
  }
  S.probing = '';
  drawProbe();
  loadRecs(id, false);
}

function probe() {
  const id = S.sel;
  const d = peer(id);
  if (id === '*' || S.probing) return;
  if (D.probeAsks(d)) {
    $('#relaytext').innerHTML = D.RELAY_ASK;
    $('#relayask').hidden = false;
    return;
  }
  runProbe(id);
}

async function exportLogs() {
  try {
    S.logMsg = D.exportMsg(await call('app.exportLogs'));
  } catch (e) {
    S.logMsg = E(msgOf(e));
  }
  drawSide();
}

function wire() {
  $('#dside').addEventListener('click', (e) => {
    if (e.target.closest('#logbtn')) {
      exportLogs();
      return;
    }
    const row = e.target.closest('.drow');
    if (row) pick(row.dataset.peer);
  });
  $('#nowrow').addEventListener('click', (e) => {
    if (e.target.closest('#connbtn')) connect();
  });
  $('#probebtn').addEventListener('click', probe);
  $('#relayno').addEventListener('click', () => {
    $('#relayask').hidden = true;
  });
  $('#relayyes').addEventListener('click', () => {
    $('#relayask').hidden = true;
    if (S.sel !== '*' && !S.probing) runProbe(S.sel);
  });
  $('#hist').addEventListener('click', (e) => {
    const day = e.target.closest('.hday');
    if (!day) return;
    const k = day.dataset.day;
    const open = day.textContent.startsWith('▾');
    S.days[k] = !open;
    drawHistory();
  });
}

// ---- Events -------------------------------------------------------------------------------

function band(text) {
  const b = $('#band');
  b.hidden = !text;
  b.textContent = text ? '엔진에 닿지 못했습니다 — ' + text : '';
}

const EVENTS = {
  state(m) {
    S.model = m;
    band('');
    document.title = D.titleOf(S.model, S.sel);
    drawSide();
    drawNow();
    loadNew();
  },
  diag(ev) {
    if (!ev || !ev.peer || !ev.point) return;
    const ring = (S.rings[ev.peer] = S.rings[ev.peer] || []);
    ring.push(ev.point);
    while (ring.length > S.points) ring.shift();
    if (S.sel === ev.peer || S.sel === '*') {
      drawNow();
      drawGraph();
    }
  },
  diagPeer(p) {
    pick(typeof p === 'string' ? p : '');
  },
  front() {
    loadRecs(S.sel, false);
  },
  down(text) {
    band(String(text || ''));
  },
};

window.__vlEvent = function (name, payload) {
  const on = Object.prototype.hasOwnProperty.call(EVENTS, name) ? EVENTS[name] : null;
  if (on) on(payload);
};

async function start() {
  wire();
  const q = new URLSearchParams(location.search);
  S.sel = q.get('peer') || '*';
  try {
    S.model = await call('daemon.state');
  } catch (e) {
    band(msgOf(e));
  }
  await loadRings();
  pick(S.sel);
  S.timer = setInterval(() => {
    drawNow();
    drawGraph();
  }, S.every);
}

start();
