// The remote desktop tab: one view per device showing its screen on a canvas (WebCodecs), with
// zoom and pan by region requests, the remote pointer shape, mouse and keyboard to the host, the
// mouse grab and the device's sound through an audio worklet (rdsnd.js).
//
// How the sessions view uses it (the whole contract; nothing else is needed from this module):
//
//   import * as RD from './rdtab.js';
//
//   RD.rdInit(ctx)              once, before anything else. ctx:
//       call(method, ...args) -> Promise      the bridge (window.vantrel)
//       log(text)                             one line into the app window's log (app.log)
//       toast(text)                           a short message to the person
//       sessions() -> bool                    the page is in sessions mode
//       changed(devId)                        a view's state changed: redraw the tab's title and
//                                             tool bar (sound and grab buttons, below)
//       current() -> devId | null             the device of the current tab when it is a remote
//                                             desktop tab (else null)
//       popup() -> bool                       a popup or viewer of the page is open (keys stay
//                                             with the page)
//       live() -> bool                        the page has a live daemon link (only the note
//                                             shows without one, and for this machine)
//   RD.rdEvent(name, payload, device) -> bool
//       from window.__vlEvent before every other handler; true when the event was taken
//       (rdFrame rdState rdCursor rdSize rdAudio rdAudioFmt rdAudioEnd; `resume` reopens every
//       view and answers false, so the page's own handler still runs).
//   const v = RD.rdMount(el, dev)   dev = {id, name}; el = the tab body (emptied and filled here,
//       given the keyboard focus by the caller when the tab is chosen: tabindex is set here).
//       Called on every draw of the tab: the view object survives tab and mode switches, a
//       second call with another element moves it there. Returns the view:
//     v.close()          the tab was closed: release held keys and buttons, stop sound, rd.close
//     v.resize()         the pane's size may have changed (the view also watches its own body)
//     v.keyDown(ev) / v.keyUp(ev) -> bool   offered first while the tab has the keyboard; true
//                        when the host took the key (the page's own shortcuts must not run)
//     v.grab() / v.ungrab() / v.grabbed() -> bool / v.shows() -> bool (a picture is shown)
//     v.sound(on) / v.soundOn() -> bool    the speaker button (call sound() inside the click)
//   RD.rdSweep()                after every draw of the page and on visibility changes: pauses
//       views that cannot be seen, opens those that can.
//   RD.rdKeyUp(ev)              every key release at the window level (capture phase), wherever
//       the focus is; also does the Ctrl+Alt chord.  RD.rdKeyDownAnywhere(ev): every key press
//       at the window level before anything else (the chord check only).
//   RD.rdBlur()                 the window lost the focus: release everything everywhere, ungrab.
//   RD.rdRoutes(devices)        after each status snapshot, the page's device records (state.js:
//       id, status, la, ra, sinceAt, tunnel):
//       reopens a view whose route changed.
//   RD.rdGrabSync()             after every draw: releases a grab the current tab no longer shows.
//   Titles and icons for the buttons: RD.RD_SOUND_TITLE(on), RD.RD_SOUND_ICON(on),
//       RD.RD_GRAB_TITLE(grabbed), RD.RD_GRAB_HINT; names RD.RD_SID(dev) ('dev:@rd'), RD.RD_ICON,
//       RD.RD_NAME.

import * as M from './rdmath.js';

export { RD_SOUND_TITLE, RD_SOUND_ICON, RD_GRAB_TITLE, RD_GRAB_HINT, RD_SID, RD_ICON, RD_NAME } from './rdmath.js';

const RD_BOX_MS = 400;
const RD_RESTART_TRIES = 5;
const RD_RESTART_MS = 2000;
const RD_SLOW_MS = 100;
const RD_SLOW_MAX = 200;
const RD_GAUGE_N = 150;
const RD_START_TRIES = 30;
const RD_VIEW_MS = 100;
const RD_PAN_SEND_MS = 100;
const RD_ZLOG_MAX = 300;
const RD_IN_SLOW_MS = 300;
const RD_IN_SLOW_MAX = 100;
const RD_KEYSHAPE_MAX = 120;
const RD_SND_KBPS = 128;
const RD_SND_TARGET = 0.07;
const RD_SND_LOG_MS = 10000;
const RD_SND_LOG_MAX = 360;
const SPAN = M.RD_SPAN;

let CTX = {
  call: () => Promise.reject(new Error('no bridge')), log() {}, toast() {}, sessions: () => true,
  changed() {}, current: () => null, popup: () => false, live: () => true,
};
export const RDV = new Map();
// The closes of closed tabs' views still under way, by device: the bridge runs calls side by side,
// so a view opened again at once waits for its close, which would otherwise stop the new watch.
const CLOSING = new Map();
let RD_GRAB = null;
let CHORD = false;
const FP = new Map();
const LASTDEV = new Map();
// Pointer pictures are named alike across devices: Base64 PNG, its size, finished CSS values.
const PNGS = new Map();
const PSIZE = new Map();
const CURCSS = new Map();
// Some pages refuse a hardware-preferred decoder outright; after one such failure ask for any.
let HW = true;

const now = () => performance.now();
const msg = (e) => (e && e.message ? e.message : String(e));
const hasVideo = () => typeof globalThis.VideoDecoder === 'function';
const f1 = (x) => (Math.round(x * 10) / 10).toString();

export function rdInit(ctx) {
  CTX = { ...CTX, ...ctx };
  if (hasVideo() && typeof VideoDecoder.isConfigSupported === 'function') {
    VideoDecoder.isConfigSupported({ codec: 'avc1.42e01f', hardwareAcceleration: 'prefer-hardware', optimizeForLatency: true })
      .then((r) => { if (!r.supported) HW = false; }, () => { HW = false; });
  }
  document.addEventListener('visibilitychange', rdSweep);
  window.addEventListener('resize', () => {
    const v = RD_GRAB && RDV.get(RD_GRAB);
    if (v) rdGrab(v);
  });
}

function log(text) {
  try {
    CTX.log(text);
  } catch {
    // the log is best effort
  }
}

const rdLive = (v) => !!v && v.shown && v.state !== 'end';
export { rdLive };

// ---- The view object --------------------------------------------------------------------

function el(tag, style, cls) {
  const e = document.createElement(tag);
  if (style) Object.assign(e.style, style);
  if (cls) e.className = cls;
  return e;
}

function makeView(dev) {
  const root = el('div', { position: 'relative', width: '100%', height: '100%', overflow: 'hidden', outline: 'none' }, 'rdbody');
  root.tabIndex = 0;
  const frame = el('div', { position: 'absolute', inset: '0', background: '#000', overflow: 'hidden' }, 'rdframe');
  const cv = el('canvas', { position: 'absolute', inset: '0', width: '100%', height: '100%', objectFit: 'contain',
    display: 'none', touchAction: 'none' }, 'rdcv');
  cv.width = 2;
  cv.height = 2;
  const note = el('div', { position: 'absolute', inset: '0', display: 'flex', flexDirection: 'column',
    alignItems: 'center', justifyContent: 'center', gap: '6px', color: '#ccc', textAlign: 'center', padding: '12px' }, 'rdnote');
  const name = el('div', { fontSize: '1.2em' }, 'rdname');
  name.textContent = M.RD_ICON + ' ' + (dev.name || dev.id);
  const line = el('div', null, 'rdmsg');
  const sub = el('div', { fontSize: '0.85em', opacity: '0.8' }, 'rdsub');
  note.append(name, line, sub);
  frame.append(cv, note);
  root.append(frame);
  const v = {
    id: dev.id, name: dev.name || dev.id, root, frame, cv, ctx: cv.getContext('2d'), note, line, sub,
    state: 'idle', why: '', err: '', dec: null, codec: '', shown: false, g: null, pend: new Map(),
    box: null, retryLeft: 0, startTry: 0, parking: false, restarting: false, opens: 0, slow: 0,
    q: [], busy: false, keys: new Set(), btns: 0, last: '', wx: 0, wy: 0, gi: null, kshape: 0, inSlow: 0,
    size: null, vt: null, vs: null, vsGen: 0, vg: 0, vmap: new Map(), vts: new Map(), vtimer: 0, vsent: -1e9,
    vreq: null, pan: null, fling: null, flingRaf: 0, zw: 0, zlogs: 0, xf: '',
    curP: null, curVis: true, curK: 0, curSeq: 0, cursor: '',
    snd: null, boxTimer: 0, ro: null,
  };
  gaugeReset(v, true);
  v.gi = { calls: 0, ev: 0, batchMax: 0, waitMax: 0 };
  rdZoomReset(v);
  rdPaint(v);
  wirePointer(v);
  if (typeof ResizeObserver === 'function') {
    v.ro = new ResizeObserver(() => rdBoxWatch(v));
    v.ro.observe(root);
  }
  v.api = {
    close: () => rdClose(v),
    resize: () => rdBoxWatch(v),
    keyDown: (ev) => rdKeyIn(v, ev, true),
    keyUp: (ev) => rdKeyIn(v, ev, false),
    grab: () => {
      if (RD_GRAB === v.id) return rdUngrab();
      v.root.focus({ preventScroll: true });
      rdGrab(v);
    },
    ungrab: () => rdUngrab(),
    grabbed: () => RD_GRAB === v.id,
    shows: () => rdLive(v),
    sound: (on) => {
      if (!!on !== !!v.snd) rdSoundToggle(v);
    },
    soundOn: () => !!v.snd,
    view: v,
  };
  return v;
}

const NOOP = {
  close() {}, resize() {}, keyDown: () => false, keyUp: () => false, grab() {}, ungrab() {},
  grabbed: () => false, shows: () => false, sound() {}, soundOn: () => false, view: null,
};

// Draws the tab body of a device: its view (made when missing), opened when idle; only the note
// without a daemon link or for this machine.
export function rdMount(body, dev) {
  if (!CTX.live() || dev.local || dev.id === 'local') {
    const v = makeNote(dev);
    body.replaceChildren(v);
    return NOOP;
  }
  let v = RDV.get(dev.id);
  if (!v) {
    v = makeView(dev);
    RDV.set(dev.id, v);
  }
  if (v.root.parentNode !== body) body.replaceChildren(v.root);
  if (v.state === 'idle' && rdVisible(v)) rdStart(v);
  return v.api;
}

function makeNote(dev) {
  const note = el('div', { display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center',
    height: '100%', gap: '6px', textAlign: 'center' }, 'rdnote');
  const name = el('div', { fontSize: '1.2em' });
  name.textContent = M.RD_ICON + ' ' + (dev.name || dev.id);
  const a = el('div');
  a.textContent = '이 기계의 화면은 아직 못 나릅니다';
  const b = el('div', { fontSize: '0.85em', opacity: '0.8' });
  b.textContent = '붙어 있는 동안만 저쪽에서 납니다 — 탭을 닫으면 없어집니다';
  note.append(name, a, b);
  return note;
}

// ---- Open, pause, reopen, close ---------------------------------------------------------

function rdStart(v) {
  if (v.parking || v.restarting) return;
  const closing = CLOSING.get(v.id);
  if (closing) {
    closing.then(() => {
      if (RDV.get(v.id) === v && v.state === 'idle' && rdVisible(v)) rdStart(v);
    });
    return;
  }
  if (!v.root.clientWidth && v.startTry < RD_START_TRIES) {
    v.startTry++;
    requestAnimationFrame(() => {
      if (v.state === 'idle' && RDV.get(v.id) === v) rdStart(v);
    });
    return;
  }
  v.state = 'open';
  v.shown = false;
  rdPaint(v);
  rdZoomReset(v);
  const dpr = window.devicePixelRatio || 1;
  const bw = Math.round(v.root.clientWidth * dpr);
  const bh = Math.round(v.root.clientHeight * dpr);
  v.box = { bw, bh };
  const opens = ++v.opens;
  CTX.call('rd.open', v.id, { fps: 60, kbps: 8000, bw, bh }).then(() => {
    if (opens !== v.opens) return;
    v.retryLeft = 0;
    if (v.state === 'open') {
      v.state = 'up';
      rdPaint(v);
    }
  }, (e) => {
    if (opens !== v.opens) return;
    log(`rd open failed dev=${v.id} left=${v.retryLeft} ${msg(e)}`);
    if (v.retryLeft > 0 && RDV.get(v.id) === v) {
      v.retryLeft--;
      setTimeout(() => {
        if (opens !== v.opens || RDV.get(v.id) !== v || v.restarting || v.parking || v.state !== 'open') return;
        v.state = 'idle';
        rdStart(v);
      }, RD_RESTART_MS);
      return;
    }
    if (v.state === 'end') return;
    v.state = 'end';
    v.why = 'error';
    v.err = msg(e);
    decClose(v);
    rdPaint(v);
  });
}

function dropInput(v) {
  v.q = [];
  v.keys.clear();
  v.btns = 0;
  v.last = '';
}

export function rdRestart(v, why) {
  if (RDV.get(v.id) !== v || v.state === 'idle' || v.restarting || v.parking) return;
  if (v.state === 'end' && v.why !== 'lost') return;
  v.restarting = true;
  log(`rd restart dev=${v.id} why=${why} state=${v.state} queued=${v.q.length} held=${[...v.keys].join('+') || '-'}`);
  dropInput(v);
  decClose(v);
  const had = !!v.snd;
  if (had) {
    rdSoundClose(v);
    CTX.call('rd.unlisten', v.id).catch(() => {});
  }
  v.opens++;
  const done = () => {
    v.restarting = false;
    if (RDV.get(v.id) !== v) return;
    if (had) rdSoundOn(v, 'restart');
    v.state = 'idle';
    v.why = '';
    v.err = '';
    v.startTry = 0;
    if (!rdVisible(v)) return;
    v.retryLeft = RD_RESTART_TRIES;
    rdStart(v);
  };
  CTX.call('rd.close', v.id).then(done, done);
}

export function rdRestartAll(why = 'resume') {
  for (const v of RDV.values()) rdRestart(v, why);
}

function rdVisible(v) {
  return v.root.isConnected && CTX.sessions() && !document.hidden;
}

function hiddenWhy(v) {
  if (!v.root.isConnected) return 'tab';
  if (!CTX.sessions()) return 'mode';
  return 'hidden';
}

// Pauses the views that cannot be seen and opens those that can, behind the page's draw.
export function rdSweep() {
  setTimeout(sweepNow, 0);
}

function sweepNow() {
  for (const v of RDV.values()) {
    if (v.parking || v.restarting) continue;
    const vis = rdVisible(v);
    if (!vis && (v.state === 'open' || v.state === 'up')) rdPark(v, hiddenWhy(v));
    else if (vis && v.state === 'idle') {
      v.startTry = 0;
      rdStart(v);
    }
  }
  rdGrabSync();
}

function rdPark(v, why) {
  v.parking = true;
  log(`rd park dev=${v.id} why=${why} state=${v.state}`);
  dropInput(v);
  v.retryLeft = 0;
  decClose(v);
  v.state = 'idle';
  v.opens++;
  if (RD_GRAB === v.id) rdUngrab();
  const done = () => {
    v.parking = false;
    rdSweep();
  };
  CTX.call('rd.close', v.id).then(done, done);
}

function rdClose(v) {
  rdReleaseAll(v);
  RDV.delete(v.id);
  decClose(v);
  v.opens++;
  if (v.snd) {
    rdSoundClose(v);
    CTX.call('rd.unlisten', v.id).catch(() => {});
  }
  if (v.ro) v.ro.disconnect();
  clearTimeout(v.vtimer);
  clearTimeout(v.boxTimer);
  flingStop(v);
  if (RD_GRAB === v.id) rdUngrab();
  const closing = CTX.call('rd.close', v.id).then(() => {}, () => {});
  CLOSING.set(v.id, closing);
  closing.then(() => {
    if (CLOSING.get(v.id) === closing) CLOSING.delete(v.id);
  });
  CTX.changed(v.id);
}

function rdBoxWatch(v) {
  rdZoomApply(v);
  clearTimeout(v.boxTimer);
  v.boxTimer = setTimeout(() => {
    if (RDV.get(v.id) !== v || v.state !== 'up' || !v.box) return;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.round(v.root.clientWidth * dpr);
    const h = Math.round(v.root.clientHeight * dpr);
    if (M.rdBoxChanged(v.box, w, h)) rdRestart(v, `box ${v.box.bw}x${v.box.bh}->${w}x${h}`);
  }, RD_BOX_MS);
}

// Called after each status snapshot with the page's device records.
export function rdRoutes(devs) {
  for (const d of devs || []) LASTDEV.set(d.id, d);
  for (const v of RDV.values()) {
    const d = LASTDEV.get(v.id);
    if (!d) continue;
    const fp = M.rdRouteFp(d);
    const old = FP.get(v.id);
    FP.set(v.id, fp);
    if (old === undefined || old === fp || d.tunnel !== true) continue;
    setTimeout(() => {
      const cur = LASTDEV.get(v.id);
      if (cur && cur.tunnel === true && FP.get(v.id) === fp) rdRestart(v, `route ${old}->${fp}`);
    }, 1000);
  }
}

// ---- Status -----------------------------------------------------------------------------

export function rdPaint(v) {
  const key = M.rdStatusKey(v.state === 'idle' ? { state: 'open' } : v, hasVideo());
  const [a, b] = M.rdStatusText(key, v.err);
  v.line.textContent = a;
  v.sub.textContent = b;
  v.cv.style.display = v.shown ? '' : 'none';
  v.note.style.display = v.shown && v.state !== 'end' ? 'none' : 'flex';
  v.root.classList.toggle('rdend', v.state === 'end');
  v.root.dataset.state = v.state;
  rdGrabSync();
  CTX.changed(v.id);
}

function onState(v, p) {
  if (p.state === 'end') {
    v.state = 'end';
    v.why = p.why || 'error';
    v.err = p.err || '';
    decClose(v);
    flingStop(v);
  } else if (p.state === 'up' && v.state === 'open') {
    v.state = 'up';
  }
  rdPaint(v);
}

// ---- Video ------------------------------------------------------------------------------

function gaugeReset(v, first) {
  const g = v.g || { n: 0, errs: 0 };
  v.g = {
    n: g.n, errs: g.errs, cnt: 0, bytes: 0, hand: 0, handMax: 0, b64: 0, dec: 0, decMax: 0, decN: 0, keys: 0,
    at: first ? now() - 5000 : now(),
  };
}

function slowLine(v, what, ms, seq) {
  if (v.slow >= RD_SLOW_MAX) return;
  v.slow++;
  log(`rd slow dev=${v.id} ${what}=${Math.round(ms)} seq=${seq} q=${v.dec ? v.dec.decodeQueueSize : -1}`);
}

// Closes a video or audio decoder that may be closed already.
function closeCodec(c) {
  if (!c) return;
  try {
    if (c.state !== 'closed') c.close();
  } catch {
    // closed meanwhile by its own error
  }
}

function decClose(v) {
  closeCodec(v.dec);
  v.dec = null;
  v.pend.clear();
  v.vts.clear();
}

function rdDecoder(v, codec) {
  decClose(v);
  v.codec = codec;
  let hw = HW;
  let drawn = false;
  const dec = new VideoDecoder({
    output: (frame) => {
      drawn = true;
      if (v.dec !== dec) {
        frame.close();
        return;
      }
      const t0 = v.pend.get(frame.timestamp);
      v.pend.delete(frame.timestamp);
      if (t0 !== undefined) {
        const ms = now() - t0;
        v.g.dec += ms;
        v.g.decN++;
        if (ms > v.g.decMax) v.g.decMax = ms;
        if (ms > RD_SLOW_MS) slowLine(v, 'decode', ms, Math.round(frame.timestamp / M.RD_FRAME_US));
      }
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      if (v.cv.width !== w || v.cv.height !== h) {
        v.cv.width = w;
        v.cv.height = h;
      }
      v.ctx.drawImage(frame, 0, 0);
      rdGenDrawn(v, frame.timestamp);
      frame.close();
      if (!v.shown) {
        v.shown = true;
        rdPaint(v);
        rdZoomApply(v);
      }
    },
    error: (e) => {
      if (v.dec !== dec) return;
      if (hw && !drawn) HW = false;
      v.g.errs++;
      log(`rd decoder error dev=${v.id} ${msg(e)}`);
      decClose(v);
      CTX.call('rd.keyframe', v.id).catch(() => {});
    },
  });
  dec.configure({ codec, optimizeForLatency: true, hardwareAcceleration: hw ? 'prefer-hardware' : 'no-preference' });
  v.dec = dec;
}

function onFrame(v, p) {
  if (v.state === 'end' || !hasVideo()) return;
  const t0 = now();
  const data = M.rdB64(p.data || '');
  const g = v.g;
  g.n++;
  g.cnt++;
  g.bytes += data.length;
  g.b64 += now() - t0;
  const hand = Date.now() - (p.at || Date.now());
  g.hand += hand;
  if (hand > g.handMax) g.handMax = hand;
  if (hand > RD_SLOW_MS) slowLine(v, 'hand', hand, p.seq);
  if (p.key) {
    g.keys++;
    const codec = M.rdCodec(data);
    if ((codec && codec !== v.codec) || !v.dec) {
      if (codec || v.codec) rdDecoder(v, codec || v.codec);
    }
  }
  if (v.state === 'open') {
    v.state = 'up';
    rdPaint(v);
  }
  if (v.dec) {
    const ts = p.seq * M.RD_FRAME_US;
    v.pend.set(ts, now());
    v.vts.set(ts, p.view | 0);
    try {
      v.dec.decode(new EncodedVideoChunk({ type: p.key ? 'key' : 'delta', timestamp: ts, data }));
    } catch (e) {
      v.g.errs++;
      log(`rd decoder error dev=${v.id} ${msg(e)}`);
      decClose(v);
      CTX.call('rd.keyframe', v.id).catch(() => {});
    }
  }
  if (g.n % RD_GAUGE_N === 0) gaugeLine(v);
}

function gaugeLine(v) {
  const g = v.g;
  const ms = Math.max(1, now() - g.at);
  const c = Math.max(1, g.cnt);
  log(`rd frames dev=${v.id} n=${g.n} hand=${f1(g.hand / c)}/${f1(g.handMax)} b64=${f1(g.b64 / c)}` +
    ` decode=${f1(g.dec / Math.max(1, g.decN))}/${f1(g.decMax)} keys=${g.keys} errs=${g.errs}` +
    ` q=${v.dec ? v.dec.decodeQueueSize : -1} kbps=${Math.round((g.bytes * 8) / ms)}` +
    ` size=${v.cv.width}x${v.cv.height} codec=${v.codec || '-'}` + rdInLine(v));
  gaugeReset(v, false);
}

function rdInLine(v) {
  const gi = v.gi;
  let s;
  if (!gi.calls) s = ' in=0';
  else {
    s = ` in calls=${gi.calls} ev=${gi.ev} batchMax=${gi.batchMax} waitMax=${Math.round(gi.waitMax)}` +
      ` queued=${v.q.length} held=${v.keys.size}`;
  }
  v.gi = { calls: 0, ev: 0, batchMax: 0, waitMax: 0 };
  return s;
}

// ---- Viewport and zoom ------------------------------------------------------------------

const whole = () => ({ x: 0, y: 0, s: SPAN });

function zlog(v, what) {
  if (v.zlogs >= RD_ZLOG_MAX) return;
  v.zlogs++;
  const r = (q) => (q ? `${Math.round(q.x)},${Math.round(q.y)},${Math.round(q.s)}` : '-');
  const z = v.size ? `${v.size.w}x${v.size.h}/${v.size.ow}x${v.size.oh}` : '-';
  log(`rd zoom dev=${v.id} ${what} vt=${r(v.vt)} vs=${r(v.vs)} vsGen=${v.vsGen} vg=${v.vg} xf=${v.xf || '-'} size=${z}`);
}

export function rdZoomReset(v) {
  v.size = null;
  v.vt = whole();
  v.vs = whole();
  v.vsGen = 0;
  v.vg = 0;
  v.vmap = new Map([[0, whole()]]);
  v.vreq = whole();
  v.vts.clear();
  v.pan = null;
  v.zw = 0;
  clearTimeout(v.vtimer);
  flingStop(v);
  v.cv.style.transform = '';
  v.cv.style.clipPath = '';
  v.xf = '';
  zlog(v, 'reset');
}

function onSize(v, z) {
  v.size = z;
  rdCursorFit(v, false);
  if (v.vg === 0 && v.vsGen === 0) {
    const c = M.rdCover(z);
    v.vmap.set(0, { ...c });
    v.vs = { ...c };
    v.vt = { ...c };
    v.vreq = { ...c };
    zlog(v, 'cover');
    rdZoomApply(v);
  }
}

function fitBox(v) {
  return M.rdFit(v.cv.clientWidth, v.cv.clientHeight, v.cv.width, v.cv.height);
}

export function rdZoomApply(v) {
  rdCursorFit(v, false);
  const fit = fitBox(v);
  const st = v.cv.style;
  if (M.rdSameView(v.vt, v.vs) || !fit) {
    st.transform = '';
    st.clipPath = '';
    v.xf = '';
    return;
  }
  const A = M.rdA(v.size);
  const k = v.vs.s / v.vt.s;
  const dx = (-k * (v.vt.x - v.vs.x)) / v.vs.s * fit.pw;
  const dy = (-k * (v.vt.y - v.vs.y)) / (v.vs.s * A) * fit.ph;
  st.transformOrigin = `${fit.ox}px ${fit.oy}px`;
  st.transform = `translate(${dx}px, ${dy}px) scale(${k})`;
  const L = fit.ox - dx / k;
  const T = fit.oy - dy / k;
  const R = fit.ox + (fit.pw - dx) / k;
  const B = fit.oy + (fit.ph - dy) / k;
  st.clipPath = `inset(${T}px ${v.cv.clientWidth - R}px ${v.cv.clientHeight - B}px ${L}px)`;
  v.xf = `${f1(dx)},${f1(dy)},${Math.round(k * 1000) / 1000}`;
}

// Where the picture shows on the page: the fit box at the canvas's parent.
export function rdWindow(v) {
  const fit = fitBox(v);
  if (!fit) return null;
  const r = v.frame.getBoundingClientRect();
  return { left: r.left + fit.ox, top: r.top + fit.oy, right: r.left + fit.ox + fit.pw, bottom: r.top + fit.oy + fit.ph };
}

function rdViewSoon(v) {
  clearTimeout(v.vtimer);
  v.vtimer = setTimeout(() => rdViewSend(v), RD_VIEW_MS);
}

function rdViewSend(v, wide) {
  v.vsent = now();
  const A = M.rdA(v.size);
  const r = wide || M.rdServerView(v.vt, v.size);
  if (!wide && v.vreq && v.vreq.s === r.s && M.rdHolds(v.vreq, M.rdRect(v.vt, A), A)) return;
  v.vg = M.rdNextGen(v.vg);
  M.rdVmapPut(v.vmap, v.vg, { ...r });
  v.vreq = { ...r };
  CTX.call('rd.view', v.id, { x: r.x, y: r.y, s: r.s, g: v.vg }).catch(() => {});
  zlog(v, `send g=${v.vg} r=${r.x},${r.y},${r.s}`);
}

function rdGenDrawn(v, ts) {
  const g = v.vts.get(ts);
  v.vts.delete(ts);
  if (g === undefined || g === v.vsGen) return;
  const r = M.rdVmapShown(v.vmap, g);
  if (!r) {
    zlog(v, `gone g=${g}`);
    return;
  }
  v.vsGen = g;
  v.vs = { ...r };
  rdZoomApply(v);
  zlog(v, `shown g=${g}`);
}

function rdZoomWheel(v, e) {
  const p = posOf(v, e);
  if (!p) return;
  flingStop(v);
  const u = M.RD_WHEEL_UNITS[e.deltaMode] || 1.2;
  const { steps, rest } = M.rdWheelSteps(v.zw, e.deltaY * u);
  v.zw = rest;
  if (!steps) return;
  const ladder = M.rdLadder(v.size);
  const ns = M.rdLadderStep(ladder, v.vt.s, -steps);
  if (ns === v.vt.s) return;
  v.vt = M.rdClampView(M.rdZoomAt(v.vt, p, ns), v.size);
  rdZoomApply(v);
  const cover = M.rdCover(v.size).s;
  zlog(v, `wheel at=${p.x},${p.y} step=${ladder.indexOf(ns)} zoom=${Math.round((cover / ns) * 100)}%`);
  rdViewSoon(v);
}

function wholeShown(v) {
  const A = M.rdA(v.size);
  return v.vt.x <= 0 && v.vt.y <= 0 && v.vt.x + v.vt.s >= SPAN && v.vt.y + v.vt.s * A >= SPAN;
}

function rdPanStart(v, e) {
  const fit = fitBox(v);
  if (!fit || wholeShown(v)) return false;
  flingStop(v);
  v.pan = { id: e.pointerId, x0: e.clientX, y0: e.clientY, t0: { ...v.vt }, pw: fit.pw, ph: fit.ph,
    pts: [{ t: now(), x: e.clientX, y: e.clientY }] };
  try {
    v.cv.setPointerCapture(e.pointerId);
  } catch {
    // a pointer that is already gone
  }
  zlog(v, 'drag');
  return true;
}

function rdPanMove(v, e) {
  const p = v.pan;
  const t = now();
  M.rdTrack(p.pts, { t, x: e.clientX, y: e.clientY });
  const A = M.rdA(v.size);
  const want = {
    x: p.t0.x - ((e.clientX - p.x0) / p.pw) * p.t0.s,
    y: p.t0.y - ((e.clientY - p.y0) / p.ph) * p.t0.s * A,
    s: p.t0.s,
  };
  v.vt = M.rdClampView(want, v.size);
  rdZoomApply(v);
  panSend(v, M.rdVelocity(p.pts, t, p.pw, p.ph, v.vt, A));
}

function rdPanEnd(v) {
  const p = v.pan;
  v.pan = null;
  const vel = M.rdVelocity(p.pts, now(), p.pw, p.ph, v.vt, M.rdA(v.size));
  if (!vel || vel.px < M.RD_FLING_MIN) {
    zlog(v, 'drag end');
    rdViewSoon(v);
    return;
  }
  zlog(v, `drag end glide=${f1(vel.px * 1000)}px/s`);
  v.fling = { v: vel, at: now(), pw: p.pw, ph: p.ph };
  const step = () => {
    const f = v.fling;
    if (!f) return;
    if (!rdLive(v)) {
      flingStop(v);
      return;
    }
    const t = now();
    const g = M.rdGlideStep(v.vt, f.v, t - f.at, v.size, f.pw, f.ph);
    f.at = t;
    f.v = g.v;
    v.vt = g.t;
    rdZoomApply(v);
    if (g.v.px < M.RD_FLING_MIN) {
      flingStop(v);
      zlog(v, 'glide end');
      rdViewSoon(v);
      return;
    }
    panSend(v, g.v);
    v.flingRaf = requestAnimationFrame(step);
  };
  v.flingRaf = requestAnimationFrame(step);
}

function flingStop(v) {
  if (v.flingRaf) cancelAnimationFrame(v.flingRaf);
  v.flingRaf = 0;
  v.fling = null;
}

function panSend(v, vel) {
  if (now() - v.vsent < RD_PAN_SEND_MS) return;
  const A = M.rdA(v.size);
  if (v.vreq && M.rdHolds(v.vreq, M.rdRect(v.vt, A, M.RD_PAN_PAD), A)) return;
  const lead = vel ? { x: vel.vx * M.RD_PAN_LEAD_MS, y: vel.vy * M.RD_PAN_LEAD_MS } : null;
  rdViewSend(v, M.rdServerView(v.vt, v.size, M.RD_PAN_OVER, lead));
}

// ---- Remote pointer ---------------------------------------------------------------------

function onCursor(v, p) {
  if (p.id && p.png && !PNGS.has(p.id)) {
    PNGS.set(p.id, p.png);
    try {
      PSIZE.set(p.id, M.rdPngSize(M.rdB64(p.png.slice(0, 32))));
    } catch {
      PSIZE.set(p.id, null);
    }
  }
  if ('v' in p) v.curVis = !!p.v;
  if (!p.id) {
    cursorShow(v);
    return;
  }
  v.curP = p;
  rdCursorFit(v, true);
}

function cursorShow(v) {
  v.cv.style.cursor = v.curVis ? v.cursor || 'default' : 'none';
}

export function rdCursorFit(v, force) {
  const p = v.curP;
  if (!p) {
    cursorShow(v);
    return;
  }
  const pic = PSIZE.get(p.id) || null;
  const fit = fitBox(v);
  const k = M.rdCursorK(pic, p.s, fit ? fit.pw : 0, v.size ? v.size.w : 0, v.vt.s);
  if (!force && k === v.curK) return;
  v.curK = k;
  const seq = ++v.curSeq;
  cursorCss(p, pic, k).then((css) => {
    if (seq !== v.curSeq) return;
    v.cursor = css;
    cursorShow(v);
  });
}

function cursorCss(p, pic, k) {
  const s = p.s > 0 ? p.s : 1;
  const key = `${p.id}@${s}@${k}`;
  if (CURCSS.has(key)) return Promise.resolve(CURCSS.get(key));
  const b64 = PNGS.get(p.id);
  if (!b64 || !pic) return Promise.resolve('default');
  const hx = p.hx | 0;
  const hy = p.hy | 0;
  const d = M.rdCursorDraw(pic, hx, hy, s, k);
  const src = 'data:image/png;base64,' + b64;
  if (d.same) {
    const css = `url(${src}) ${hx} ${hy}, default`;
    CURCSS.set(key, css);
    return Promise.resolve(css);
  }
  return new Promise((ok) => {
    const img = new Image();
    img.onload = () => {
      const c = document.createElement('canvas');
      c.width = d.w;
      c.height = d.h;
      const x = c.getContext('2d');
      x.imageSmoothingEnabled = true;
      x.imageSmoothingQuality = 'high';
      x.drawImage(img, 0, 0, d.w, d.h);
      const css = `url(${c.toDataURL('image/png')}) ${d.hx} ${d.hy}, default`;
      CURCSS.set(key, css);
      ok(css);
    };
    img.onerror = () => ok('default');
    img.src = src;
  });
}

// ---- Input ------------------------------------------------------------------------------

function posOf(v, e) {
  const W = v.cv.width;
  const H = v.cv.height;
  const r = v.cv.getBoundingClientRect();
  return M.rdPos(W, H, r, v.xf ? rdWindow(v) : null, v.vs, M.rdA(v.size), e.clientX, e.clientY);
}

function rdSend(v, ev) {
  const tail = v.q[v.q.length - 1];
  if (ev.t === 'm' && tail && tail.t === 'm') v.q[v.q.length - 1] = ev;
  else v.q.push(ev);
  rdFlush(v);
}

function rdFlush(v) {
  if (v.busy || !v.q.length) return;
  const batch = v.q;
  v.q = [];
  v.busy = true;
  v.gi.calls++;
  v.gi.ev += batch.length;
  if (batch.length > v.gi.batchMax) v.gi.batchMax = batch.length;
  const t0 = now();
  const done = () => {
    v.busy = false;
    const wait = now() - t0;
    if (wait > v.gi.waitMax) v.gi.waitMax = wait;
    if (wait >= RD_IN_SLOW_MS && v.inSlow < RD_IN_SLOW_MAX) {
      v.inSlow++;
      log(`rd input slow dev=${v.id} wait=${Math.round(wait)} batch=${batch.length} queued=${v.q.length} held=${v.keys.size}`);
    }
    rdFlush(v);
  };
  CTX.call('rd.input', v.id, { g: 0, ev: batch }).then(done, done);
}

function releaseButtons(v) {
  for (let b = 0; b <= 4; b++) {
    if (v.btns & (1 << b)) rdSend(v, { t: 'b', b, d: false, x: 0, y: 0 });
  }
  v.btns = 0;
}

export function rdReleaseAll(v) {
  releaseButtons(v);
  for (const c of v.keys) rdSend(v, { t: 'k', c, d: false });
  v.keys.clear();
}

export function rdReleaseEverywhere() {
  for (const v of RDV.values()) rdReleaseAll(v);
}

export function rdBlur() {
  rdReleaseEverywhere();
  CHORD = false;
  rdUngrab();
}

function wirePointer(v) {
  const cv = v.cv;
  cv.addEventListener('pointerenter', () => rdCursorFit(v, false));
  cv.addEventListener('pointermove', (e) => {
    if (!rdLive(v)) return;
    if (v.pan && v.pan.id === e.pointerId) {
      rdPanMove(v, e);
      return;
    }
    const p = posOf(v, e);
    if (!p) return;
    if (!p.inside && !v.btns && RD_GRAB !== v.id) return;
    const at = p.x + ',' + p.y;
    if (at === v.last) return;
    v.last = at;
    rdSend(v, { t: 'm', x: p.x, y: p.y });
  });
  cv.addEventListener('pointerdown', (e) => {
    if (!rdLive(v) || e.button < 0 || e.button > 4) return;
    if (e.ctrlKey && e.button === 0 && rdPanStart(v, e)) return;
    const p = posOf(v, e);
    if (!p || !p.inside) return;
    v.btns |= 1 << e.button;
    try {
      cv.setPointerCapture(e.pointerId);
    } catch {
      // a pointer that is already gone
    }
    rdSend(v, { t: 'b', b: e.button, d: true, x: p.x, y: p.y });
  });
  cv.addEventListener('pointerup', (e) => {
    if (v.pan && v.pan.id === e.pointerId) {
      rdPanEnd(v);
      return;
    }
    if (e.button < 0 || e.button > 4 || !(v.btns & (1 << e.button))) return;
    v.btns &= ~(1 << e.button);
    const p = posOf(v, e);
    rdSend(v, { t: 'b', b: e.button, d: false, x: p ? p.x : 0, y: p ? p.y : 0 });
  });
  cv.addEventListener('lostpointercapture', () => {
    if (v.pan) rdPanEnd(v);
    releaseButtons(v);
  });
  cv.addEventListener('mousedown', (e) => {
    e.preventDefault();
    const a = document.activeElement;
    if (a && a !== v.root && a !== document.body && typeof a.blur === 'function') a.blur();
    v.root.focus({ preventScroll: true });
  });
  cv.addEventListener('contextmenu', (e) => e.preventDefault());
  cv.addEventListener('wheel', (e) => {
    if (!rdLive(v)) return;
    e.preventDefault();
    if (e.ctrlKey) {
      rdZoomWheel(v, e);
      return;
    }
    const w = M.rdWheel(v, e);
    if (w) rdSend(v, { t: 'w', dy: w.dy, dx: w.dx });
  }, { passive: false });
}

// Releases already sent by the window-level handler, so the view's own does not log them again.
const RELEASED = new WeakSet();
const IME = new Set(['HangulMode', 'HanjaMode', 'Process', 'Convert', 'NonConvert', 'KanaMode', 'Compose']);

function klog(v, code, down, how, ev) {
  if (v.kshape >= RD_KEYSHAPE_MAX) return;
  v.kshape++;
  const mod = M.rdIsMod(code);
  const shown = mod ? code : 'K';
  // The key value only where it names a modifier or an input-method key, never a character.
  const named = mod && M.rdIsMod(M.rdKeyCode(ev));
  const key = how === 'sync' ? code.replace(/Left$|Right$/, '') : named || IME.has(ev.key) ? ev.key : '*';
  log(`rd key dev=${v.id} c=${shown} ${down ? 'down' : 'up'} how=${how} rep=${ev.repeat ? 1 : 0}` +
    ` shift=${ev.shiftKey ? 1 : 0} key=${key} t=${Math.round(now())}`);
}

function rdKeyIn(v, ev, down) {
  const code = M.rdKeyCode(ev);
  if (!rdLive(v) || !code) return false;
  ev.preventDefault();
  const a = document.activeElement;
  if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.isContentEditable)) a.blur();
  if (down && !M.rdIsMod(code)) {
    for (const e of M.rdSyncMods(v.keys, ev)) {
      klog(v, e.c, true, 'sync', ev);
      rdSend(v, e);
    }
  }
  if (down) v.keys.add(code);
  else if (RELEASED.has(ev)) return true;
  else if (!v.keys.has(code)) {
    klog(v, code, down, 'skip', ev);
    return true;
  } else v.keys.delete(code);
  klog(v, code, down, ev.code ? 'sent' : 'nocode', ev);
  rdSend(v, { t: 'k', c: code, d: down });
  return true;
}

// Every key press at the window level, before the page's own handling: the chord.
export function rdKeyDownAnywhere(ev) {
  CHORD = M.rdChord(CHORD, ev, true).chord;
}

// Every key release at the window level: the chord, then the release to every view holding it.
export function rdKeyUp(ev) {
  const c = M.rdChord(CHORD, ev, false);
  CHORD = c.chord;
  if (c.release && RD_GRAB) rdUngrab();
  const code = M.rdKeyCode(ev);
  if (!code) return;
  for (const v of RDV.values()) {
    if (v.keys.has(code)) {
      RELEASED.add(ev);
      v.keys.delete(code);
      klog(v, code, false, 'sent', ev);
      rdSend(v, { t: 'k', c: code, d: false });
    }
  }
}

// ---- Mouse grab -------------------------------------------------------------------------

function rdPicRect(v) {
  const W = v.cv.width;
  const H = v.cv.height;
  const r = v.cv.getBoundingClientRect();
  if (!W || !H || !r.width || !r.height) return null;
  const s = Math.min(r.width / W, r.height / H);
  let x0 = r.left + (r.width - W * s) / 2;
  let y0 = r.top + (r.height - H * s) / 2;
  let x1 = x0 + W * s;
  let y1 = y0 + H * s;
  if (v.xf) {
    const w = rdWindow(v);
    if (w) {
      x0 = Math.max(x0, w.left);
      y0 = Math.max(y0, w.top);
      x1 = Math.min(x1, w.right);
      y1 = Math.min(y1, w.bottom);
    }
  }
  if (x1 - x0 < 1 || y1 - y0 < 1) return null;
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0, cw: document.documentElement.clientWidth };
}

export function rdGrab(v) {
  const rect = rdLive(v) ? rdPicRect(v) : null;
  if (!rect) return;
  RD_GRAB = v.id;
  CTX.call('rd.grab', v.id, rect).catch((e) => {
    if (RD_GRAB === v.id) RD_GRAB = null;
    CTX.toast(msg(e));
    CTX.changed(v.id);
  });
  CTX.changed(v.id);
}

export function rdUngrab() {
  if (!RD_GRAB) return;
  const id = RD_GRAB;
  RD_GRAB = null;
  CTX.call('rd.grab', id, null).catch(() => {});
  CTX.changed(id);
}

export function rdGrabbed() {
  return RD_GRAB;
}

export function rdGrabSync() {
  if (!RD_GRAB) return;
  const cur = CTX.sessions() ? CTX.current() : null;
  const v = RDV.get(RD_GRAB);
  if (RD_GRAB !== cur || !rdLive(v)) rdUngrab();
}

// ---- Sound ------------------------------------------------------------------------------

function slog(v, s, text) {
  if (s.logs >= RD_SND_LOG_MAX) return;
  s.logs++;
  log(`rd snd dev=${v.id} ${text}`);
}

function rdSoundToggle(v) {
  if (v.snd) {
    slog(v, v.snd, 'off');
    rdSoundClose(v);
    CTX.call('rd.unlisten', v.id).catch(() => {});
  } else {
    rdSoundOn(v, 'click');
  }
  CTX.changed(v.id);
}

function newContext(rate) {
  try {
    return new AudioContext({ sampleRate: rate, latencyHint: 'playback' });
  } catch {
    return null;
  }
}

function rdSoundOn(v, why) {
  if (typeof globalThis.AudioDecoder !== 'function' || typeof globalThis.AudioWorkletNode !== 'function') {
    CTX.toast('이 창은 소리를 풀 수 없습니다');
    return;
  }
  const s = { ctx: null, node: null, dec: null, fmt: null, n: 0, gaps: 0, last: -1, err: '', logs: 0, stat: null, at: now() };
  v.snd = s;
  s.ctx = newContext(48000);
  slog(v, s, `on why=${why}`);
  CTX.call('rd.listen', v.id, { kbps: RD_SND_KBPS }).catch((e) => {
    if (v.snd !== s) return;
    slog(v, s, `listen failed ${msg(e)}`);
    rdSoundClose(v);
    CTX.toast('소리를 못 켰습니다 — ' + msg(e));
    CTX.changed(v.id);
  });
}

function sndTeardown(s) {
  closeCodec(s.dec);
  s.dec = null;
  if (s.node) s.node.disconnect();
  s.node = null;
}

function rdSoundClose(v) {
  const s = v.snd;
  v.snd = null;
  if (!s) return;
  sndTeardown(s);
  if (s.ctx) s.ctx.close().catch(() => {});
}

async function onAudioFmt(v, f) {
  const s = v.snd;
  if (!s) return;
  s.fmt = f;
  slog(v, s, `format rate=${f.rate} ch=${f.ch} kbps=${f.kbps}`);
  try {
    if (s.ctx && s.ctx.sampleRate === f.rate && s.node) {
      // The same rate again: the player and its decoder go on, configured anew for the format.
      sndDecoder(v, s);
      return;
    }
    if (!s.ctx || s.ctx.sampleRate !== f.rate) {
      sndTeardown(s);
      if (s.ctx) s.ctx.close().catch(() => {});
      s.ctx = newContext(f.rate);
    }
    const ctx = s.ctx;
    if (!ctx) throw new Error('no audio context');
    await ctx.audioWorklet.addModule(new URL('./rdsnd.js', import.meta.url).href);
    if (v.snd !== s || s.ctx !== ctx) return;
    const node = new AudioWorkletNode(ctx, 'vl-rd-snd', {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [f.ch],
      processorOptions: { target: RD_SND_TARGET },
    });
    node.port.onmessage = (e) => { s.stat = e.data; };
    node.connect(ctx.destination);
    if (ctx.state !== 'running') ctx.resume().catch(() => {});
    s.node = node;
    slog(v, s, `ready state=${ctx.state} base=${f1((ctx.baseLatency || 0) * 1000)}ms`);
    sndDecoder(v, s);
  } catch (e) {
    slog(v, s, `setup failed ${msg(e)}`);
  }
}

function sndDecoder(v, s) {
  closeCodec(s.dec);
  s.dec = null;
  const f = s.fmt;
  const dec = new AudioDecoder({
    output: (ad) => {
      // Copied out as interleaved 16-bit samples: WebKitGTK's web process dies copying decoded
      // AAC out as 32-bit floats. The player takes one float array per channel.
      const n = ad.numberOfFrames;
      const ch = ad.numberOfChannels;
      const pcm = new Int16Array(n * ch);
      ad.copyTo(pcm, { planeIndex: 0, format: 's16' });
      ad.close();
      const planes = [];
      for (let c = 0; c < ch; c++) {
        const a = new Float32Array(n);
        for (let i = 0; i < n; i++) a[i] = pcm[i * ch + c] / 32768;
        planes.push(a);
      }
      if (s.node && v.snd === s) s.node.port.postMessage(planes, planes.map((p) => p.buffer));
    },
    error: (e) => {
      if (s.dec !== dec) return;
      s.err = msg(e);
      slog(v, s, `decoder error ${s.err}`);
      s.dec = null;
    },
  });
  try {
    dec.configure({ codec: 'mp4a.40.2', sampleRate: f.rate, numberOfChannels: f.ch, description: M.rdB64(f.asc || '') });
    s.dec = dec;
  } catch (e) {
    s.err = msg(e);
    slog(v, s, `decoder error ${s.err}`);
  }
}

function onAudio(v, p) {
  const s = v.snd;
  if (!s || !s.fmt) return;
  if (!s.dec && s.node) sndDecoder(v, s);
  if (!s.dec) return;
  if (s.last >= 0 && p.seq !== s.last + 1) s.gaps++;
  s.last = p.seq;
  s.n++;
  try {
    s.dec.decode(new EncodedAudioChunk({
      type: 'key', timestamp: Math.round((p.seq * 1024 * 1000000) / s.fmt.rate), data: M.rdB64(p.data || ''),
    }));
  } catch (e) {
    s.err = msg(e);
    closeCodec(s.dec);
    s.dec = null;
  }
  if (now() - s.at >= RD_SND_LOG_MS) {
    s.at = now();
    const st = s.stat || {};
    slog(v, s, `stats n=${s.n} gaps=${s.gaps} under=${st.under | 0} drop=${st.drop | 0}` +
      ` buf=${Math.round((st.have || 0) * 1000)}ms ctx=${s.ctx ? s.ctx.state : '-'}`);
  }
}

function onAudioEnd(v, p) {
  if (!v.snd) return;
  slog(v, v.snd, `end why=${p.why || ''} err=${p.err || ''}`);
  rdSoundClose(v);
  CTX.changed(v.id);
}

// ---- Events -----------------------------------------------------------------------------

const EVENTS = {
  rdFrame: onFrame, rdState: onState, rdCursor: onCursor, rdSize: onSize,
  rdAudio: onAudio, rdAudioFmt: onAudioFmt, rdAudioEnd: onAudioEnd,
};

// The remote desktop's events, ahead of the page's others; true when taken.
export function rdEvent(name, payload, device) {
  if (name === 'resume') {
    // The page may wake up its other parts too.
    rdRestartAll('resume');
    return false;
  }
  const on = Object.prototype.hasOwnProperty.call(EVENTS, name) ? EVENTS[name] : null;
  if (!on) return false;
  const v = RDV.get(device);
  if (v) on(v, payload || {});
  return true;
}
