// Terminal input and the session tools of the key bar: keys, composed text and paste to the
// active session, pointer selection, copy, links and mouse forwarding, hover motion, asking for
// history, and the key bar (the "+" note, the ink tools, paste, snippets, the MCP switch).
//
// The sessions view owns the tabs, panes and frames; it hands this module one context object
// and calls back into the object termInputInit answers.
//
// ---- The context `ctx` (supplied by the sessions view) --------------------------------------
// Pane keys are the device id, ':' and the session id (panes.js paneKey); the grid element of a
// pane carries data-pane="<pane key>", as drawGrid expects.
//   call(method, ...args)   the page's bridge call: a Promise of the answer; rejects with an
//                           Error whose message is the program's text.
//   mode()                  the page's mode: 'sess' or 'files'.
//   target()                the input target set after every redraw: {pane, dev, sid} (the
//                           active pane's key, its device id and session id) or null.
//   termFocused()           true while the terminal has the keyboard (sessions mode, focus
//                           'term', a target exists).
//   pane(paneKey)           the drawn state of a pane, or null: {el, f, v, key}
//                             el   the element drawGrid draws into; it is the box that scrolls
//                                  (scrollTop) when the pane scrolls locally;
//                             f    the last frame of the session (the server's record);
//                             v    the view drawGrid last drew (gridView's answer);
//                             key  the key of this pane's session in term.js's stores (held
//                                  scroll-back, big board).
//   paneAt(node)            optional: the pane key of the pane a DOM node lies in, or null;
//                           by default the nearest data-pane attribute above the node.
//   watched(sid)            true while the page watches that session (sessClip is copied then).
//   linkDown(dev)           true while the device's session link is down.
//   signalGone(dev)         true while the daemon's signaling to that device is gone (Enter then
//                           asks daemon.hurry, at most once a second).
//   knock(dev)              wakes the device's session link (the sessions view's knock).
//   devName(dev)            the device's shown name (also the host name under .vantrel.internal
//                           that a remote session's loopback links are rewritten to).
//   reachable(dev)          true when the device can be reached for sessions (the snippet button
//                           and the MCP switch show only then).
//   activate(paneKey)       makes that pane the active one and gives the terminal the keyboard;
//                           redraws synchronously, so target() answers that pane afterwards.
//   redraw()                redraws the page now (synchronously): pane bars read copyNote, grids
//                           are drawn from gridView with the held scroll-back.
//   show(message, ms)       a passing note (ms optional).
//   ask(options)            the page's question box (parts.js askBox): a Promise of the text.
//   help()                  opens the shortcut help dialog (F1).
//   dialogOpen()            true while any dialog or popup of the page is open.
//   newSessionAt(dev, name, dir, cmd)  starts a session on the device named `name`, in folder
//                           `dir` ('' for the device's default), running `cmd`.
//   storage                 the page's localStorage (snippets live under "vl.snippets").
//   now(), later(fn, ms), cancel(t)    optional: the clock and timers (Date.now, setTimeout and
//                           clearTimeout by default; a test gives virtual ones).
//
// ---- What termInputInit answers --------------------------------------------------------------
//   input             the hidden input `termin` (appended to the body by termInputInit).
//   keyDown(e)        the document's keydown, after the page-wide shortcuts (keys.js) passed, while
//                     ctx.termFocused(): routes the key; answers true when it took it (the page
//                     then stops there; false leaves the key to the input method or the paste).
//   drawn(paneKey, ms) after a pane was drawn: places the hidden input at the cursor, and asks
//                     for history when the rules say so.
//                     ms: how long drawGrid took when it drew (omit it when nothing was drawn);
//                     every 200 drawn frames one "draw:" line goes to app.log.
//   scrolled(paneKey) a pane's element scrolled (also caught by the document's scroll listener).
//   place()           places the hidden input at the active pane's cursor and gives it the focus
//                     while the terminal has the keyboard; 1x1 in the corner otherwise.
//   onEvent(name, payload)  the page events this side takes: sessClip, inkMarks, inkOff; answers
//                     true when it took the event.
//   wheelUps(dev, sid, x, y, n)  the big board's request: n wheel-up presses at a cell.
//   clearScreen()     Ctrl+Shift+K (keys.js 'termClear'): sess.clearbuf for the active session.
//   pasteClip()       the paste button: sess.pasteClip for the active session.
//   copyNote(paneKey) the pane bar's copy note: "복사했습니다", "복사하지 못했습니다" or ''.
//   composing(paneKey) true while an input method composes into that pane (the pane element has
//                     the class `composing` then, which hides its cursor).
//   keybar(el)        draws the key bar into el (built on the first call); call after every redraw.
//   ink()             the ink tool that is on ('' for none): keys.js's `ink` for Escape.
//   inkOff()          switches the ink tool off (keys.js 'inkOff').
//   snippets()        opens the snippet dialog for the active session's device.
//   resized()         the window was resized: re-checks the overlay's hole and the input's place.
//
// The document-level listeners (paste, pointer, wheel and scroll over panes) are installed by
// termInputInit itself; call it once.

import {
  gridCellAt, gridSelSet, gridSelDragAt, gridSelDragEnd, gridSelClear, gridSelRange, gridSelHas, gridSelPin,
  gridSelText, gridLinkAt, linkOpens, urlToDevice, sbHeld, sbTake, sbMin, SBFLOOR, bigActive,
  bigWheel, bigPageUp, bigPageDown, bigRow, drawGrid, gridMetrics, gridPage, gridNearTop, gridAtBottom,
} from './term.js';
import { termKey, leafOfKey } from './panes.js';
import { keyBarInit } from './keybar.js';

export const COPY_MS = 3000;
export const HURRY_MS = 1000;
export const EDGE_MS = 30;
export const IME_STEPS = 60;
export const IME_MS = 600;

// ---- Rules without a page -------------------------------------------------------------------

// What a key the routing sends does, given the device's state: whether to ask the daemon to
// hurry its signaling, to wake the device's session link, or to send the key.
export function sendPlan(key, { down, gone, now, lastHurry }) {
  const enter = key.k === 'Enter' && !key.c && !key.a && !key.s;
  const hurry = enter && !!gone && now - lastHurry >= HURRY_MS;
  if (down) return { hurry, knock: enter, send: false };
  return { hurry, knock: false, send: true };
}

// Some input methods repeat the text just composed at the head of the next input: cut it.
// Answers {text, cut} with cut the length removed.
export function prefixCut(text, composed) {
  if (composed && text.startsWith(composed)) return { text: text.slice(composed.length), cut: composed.length };
  return { text, cut: 0 };
}

// The pages of history to hold for a pane. `s`: held (any history held), back (pages held),
// empty (the held history has no lines), top (its top is reached), nearTop, atBottom, min
// (the smallest page count worth holding). Answers {want, min}: want equal to back means ask
// nothing.
export function sbChoice(s) {
  const min = Math.max(SBFLOOR, s.min | 0);
  if (!s.held) return { want: SBFLOOR, min };
  const back = s.back | 0;
  if (s.empty && !s.top) {
    const want = Math.max(1, 2 * back);
    return { want, min: want };
  }
  if (s.nearTop && !s.atBottom && !s.top) return { want: back + 1, min };
  if (s.atBottom && back > min) return { want: min, min };
  return { want: back, min };
}

// Rows the drag's edge timer scrolls a tick for a pointer `over` pixels beyond the pane's edge.
export const edgeRows = (over, ch) => Math.min(3, 1 + Math.floor(over / (ch || 1)));

// The wheel's gesture name from its deltas.
export function wheelKind(dx, dy) {
  if (Math.abs(dx) > Math.abs(dy)) return dx < 0 ? 'wheelleft' : 'wheelright';
  return dy < 0 ? 'wheelup' : 'wheeldown';
}

// The input method's event sequence, for the log: kinds and lengths only, never the text. One
// line when IME_STEPS steps have gathered or IME_MS passed since the first, and only when the
// sequence held a composition start.
export class ImeLog {
  constructor(write, clock) {
    this.write = write;
    this.clock = clock;
    this.steps = [];
    this.started = false;
    this.timer = null;
  }

  step(kind, len) {
    this.steps.push(len === undefined ? kind : kind + ':' + (len | 0));
    if (kind === 'cs') this.started = true;
    if (this.steps.length >= IME_STEPS) this.flush();
    else if (this.timer === null) this.timer = this.clock.later(() => this.flush(), IME_MS);
  }

  flush() {
    if (this.timer !== null) this.clock.cancel(this.timer);
    this.timer = null;
    if (this.started && this.steps.length) this.write('ime: ' + this.steps.join(' '));
    this.steps = [];
    this.started = false;
  }
}

// Drawing figures for the log: every DRAW_BATCH drawn frames one line with the mean and the
// longest draw time, the script heap where the engine tells it, and the page's element count.
export const DRAW_BATCH = 200;
export class DrawLog {
  constructor(write, info) {
    this.write = write;
    this.info = info;
    this.n = 0;
    this.sum = 0;
    this.max = 0;
  }

  add(ms) {
    if (!(ms >= 0)) return;
    this.n++;
    this.sum += ms;
    this.max = Math.max(this.max, ms);
    if (this.n < DRAW_BATCH) return;
    const i = this.info();
    const heap = i.heap > 0 ? (i.heap / 1048576).toFixed(1) + 'MB' : '?';
    this.write(`draw: ${this.n} frames mean=${(this.sum / this.n).toFixed(2)}ms max=${this.max.toFixed(2)}ms ` +
      `heap=${heap} nodes=${i.nodes}`);
    this.n = 0;
    this.sum = 0;
    this.max = 0;
  }
}

// At most `most` lines a minute; the ones left out are counted into the next line written.
export class RateLog {
  constructor(write, clock, most) {
    Object.assign(this, { write, clock, most, from: -Infinity, n: 0, skipped: 0 });
  }

  line(text) {
    const now = this.clock.now();
    if (now - this.from >= 60000) {
      this.from = now;
      this.n = 0;
    }
    if (this.n >= this.most) {
      this.skipped++;
      return;
    }
    this.n++;
    this.write(this.skipped ? `${text} (+${this.skipped} not logged)` : text);
    this.skipped = 0;
  }
}

// The kinds of data a clipboard holds, for the paste log line (never its contents).
export function clipKinds(dt) {
  if (!dt) return '';
  const kinds = new Set(Array.from(dt.types || []));
  for (const it of Array.from(dt.items || [])) kinds.add(it.kind + ':' + it.type);
  return [...kinds].join(',');
}

// ---- The page side ------------------------------------------------------------------------------

const isField = (n) => !!n && (n.tagName === 'INPUT' || n.tagName === 'TEXTAREA' || n.isContentEditable);

export function termInputInit(ctx) {
  const doc = document;
  const clock = {
    now: ctx.now || (() => Date.now()),
    later: ctx.later || ((fn, ms) => setTimeout(fn, ms)),
    cancel: ctx.cancel || ((t) => clearTimeout(t)),
  };
  const call = ctx.call;
  const quiet = (m, ...a) => call(m, ...a).catch(() => undefined);
  const log = (t) => quiet('app.log', t);
  const fail = (e) => ctx.show(e && e.message ? e.message : String(e));
  const paneAt = ctx.paneAt || ((n) => {
    const el = n && n.closest ? n.closest('[data-pane]') : null;
    return el ? el.dataset.pane : null;
  });

  const input = doc.createElement('input');
  input.type = 'text';
  input.id = 'termin';
  input.className = 'termin';
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.setAttribute('aria-label', 'terminal input');
  Object.assign(input.style, {
    position: 'fixed', left: '0px', top: '0px', width: '1px', height: '1px', padding: '0', border: '0',
    margin: '0', outline: 'none', opacity: '0', background: 'transparent', color: 'transparent', zIndex: '5',
    // It lies over the cursor cell: presses there belong to the grid below.
    pointerEvents: 'none',
  });

  let lastHurry = -Infinity;
  let comp = null;        // {pane, data} while an input method composes
  let composed = '';      // the text the last composition sent, for the repeated-prefix cut
  const ime = new ImeLog(log, clock);
  const draws = new DrawLog(log, () => ({
    heap: performance.memory ? performance.memory.usedJSHeapSize : 0,
    nodes: doc.getElementsByTagName('*').length,
  }));
  const jumps = new RateLog(log, clock, 30);
  let press = null;       // {pane, r, c, fc, row, ctrl, alt}
  let drag = null;        // {pane, x, y, timer}
  let hover = null;       // {pane, x, y}: the last hovered cell
  let hoverBusy = false;
  let hoverNext = null;
  const asking = new Set();   // sessions whose history request runs
  const askMin = new Map();
  const askedOn = new Map();  // pane key → the frame history was last considered for
  const notes = new Map();    // pane key → {text, timer}

  const targetPane = () => {
    const t = ctx.target();
    if (!t) return null;
    const p = ctx.pane(t.pane);
    return p ? { t, p } : null;
  };

  // ---- Sending ----

  function sendKey(t, key) {
    const plan = sendPlan(key, { down: ctx.linkDown(t.dev), gone: ctx.signalGone(t.dev), now: clock.now(), lastHurry });
    if (plan.hurry) {
      lastHurry = clock.now();
      quiet('daemon.hurry');
    }
    if (plan.knock) ctx.knock(t.dev);
    if (plan.send) call('sess.keypress', t.dev, t.sid, key).catch(fail);
  }

  function sendText(text, method = 'sess.key') {
    const t = ctx.target();
    if (!t || !text || ctx.linkDown(t.dev)) return;
    call(method, t.dev, t.sid, text).catch(fail);
  }

  function mouse(t, m, silent) {
    if (ctx.linkDown(t.dev)) return Promise.resolve();
    const p = call('sess.mouse', t.dev, t.sid, m);
    return silent ? p.catch(() => undefined) : p.catch(fail);
  }

  // ---- Copy ----

  async function clipWrite(text) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      const ta = doc.createElement('textarea');
      ta.value = text;
      Object.assign(ta.style, { position: 'fixed', left: '-1000px', top: '0px', opacity: '0' });
      doc.body.appendChild(ta);
      ta.select();
      let ok = false;
      try {
        ok = doc.execCommand('copy');
      } catch {
        ok = false;
      }
      ta.remove();
      refocus();
      return ok;
    }
  }

  function setNote(pane, text) {
    const old = notes.get(pane);
    if (old) clock.cancel(old.timer);
    if (!text) notes.delete(pane);
    else {
      notes.set(pane, {
        text,
        timer: clock.later(() => {
          notes.delete(pane);
          ctx.redraw();
        }, COPY_MS),
      });
    }
    ctx.redraw();
  }

  async function copySel(pane, p) {
    const rg = gridSelRange(pane);
    if (!rg) return;
    const ok = await clipWrite(gridSelText(p.v, rg));
    setNote(pane, ok ? '복사했습니다' : '복사하지 못했습니다');
  }

  // ---- Keys ----

  function scrollPage(pane, p, up) {
    gridPage(p.el, up ? -1 : 1);
    sbAsk(pane);
  }

  function keyDown(e) {
    const tp = targetPane();
    if (!tp) return false;
    const { t, p } = tp;
    const r = termKey(e, { full: !!(p.f && p.f.alt), sel: gridSelHas(t.pane), big: bigActive(p.v) });
    if (r.act === 'ime') return false;
    if (r.act === 'paste') {
      log(`ctrl+v: focus=${where()} sess=${t.sid} mode=${ctx.mode()}`);
      return false;
    }
    e.preventDefault();
    switch (r.act) {
      case 'help': ctx.help(); break;
      case 'copy': copySel(t.pane, p); break;
      case 'swallow': break;
      case 'pan':
        if (!ctx.linkDown(t.dev)) {
          const n = Math.max(1, ((p.f && p.f.r) | 0) - 1);
          call('sess.pan', t.dev, t.sid, r.up ? -n : n).catch(fail);
        }
        break;
      case 'page': scrollPage(t.pane, p, r.up); break;
      case 'big':
        if ((r.up ? bigPageUp : bigPageDown)(p.key, p.v)) ctx.redraw();
        else sendKey(t, { k: e.key, c: false, a: false, s: false });
        break;
      default:
        sendKey(t, r.key);
    }
    return true;
  }

  const where = () => {
    const a = doc.activeElement;
    if (a === input) return 'termin';
    if (!a || a === doc.body) return 'body';
    return (a.tagName || '').toLowerCase() + (a.id ? '#' + a.id : '');
  };

  // ---- The hidden input ----

  function place() {
    const tp = ctx.termFocused() ? targetPane() : null;
    const cur = tp && tp.p.el.querySelector('.gcur');
    if (!cur) {
      Object.assign(input.style, { left: '0px', top: '0px', width: '1px', height: '1px' });
      return;
    }
    const b = cur.getBoundingClientRect();
    Object.assign(input.style, { left: b.left + 'px', top: b.top + 'px', width: 2 * b.width + 'px', height: b.height + 'px' });
    if (ctx.termFocused()) refocus();
  }

  function refocus() {
    if (!ctx.termFocused() || ctx.dialogOpen()) return;
    const a = doc.activeElement;
    if (a !== input && isField(a)) return;
    if (a !== input) input.focus({ preventScroll: true });
  }

  // While composing, the pane's cursor hides and the input shows the composing text on the
  // terminal's background at the cursor.
  function compMark(pane, on) {
    const p = pane && ctx.pane(pane);
    if (p) p.el.classList.toggle('composing', on);
    input.classList.toggle('composing', on);
    Object.assign(input.style, on
      ? { opacity: '1', color: 'var(--term-fg, #d8d8d8)', background: 'var(--term-bg, #101010)' }
      : { opacity: '0', color: 'transparent', background: 'transparent' });
    if (p) input.style.font = getComputedStyle(p.el).font;
  }

  input.addEventListener('compositionstart', () => {
    ime.step('cs');
    const t = ctx.target();
    comp = { pane: t ? t.pane : null };
    compMark(comp.pane, true);
  });
  input.addEventListener('compositionupdate', (e) => ime.step('cu', (e.data || '').length));
  input.addEventListener('compositionend', (e) => {
    const text = e.data || input.value;
    ime.step('ce', text.length);
    compMark(comp && comp.pane, false);
    comp = null;
    input.value = '';
    composed = text;
    sendText(text);
  });
  input.addEventListener('input', (e) => {
    ime.step('in.' + (e.inputType || ''), (e.data || '').length);
    if (e.isComposing) return;
    if (comp) {
      // The composition ended without its end event: its text is in the input now.
      compMark(comp.pane, false);
      comp = null;
    }
    let text = input.value;
    input.value = '';
    if (e.inputType === 'insertFromPaste') {
      composed = '';
      sendText(text, 'sess.paste');
      return;
    }
    const cut = prefixCut(text, composed);
    composed = '';
    if (cut.cut) log(`ime: repeated prefix cut len=${cut.cut} left=${cut.text.length}`);
    text = cut.text;
    if (text) sendText(text);
  });
  input.addEventListener('keydown', (e) => {
    if (e.isComposing || e.keyCode === 229) ime.step('kd229');
  });

  // ---- Paste ----

  doc.addEventListener('paste', (e) => {
    const t = ctx.target();
    const dt = e.clipboardData;
    log(`paste: focus=${where()} sess=${t ? t.sid : ''} mode=${ctx.mode()} kinds=${clipKinds(dt)}`);
    if (ctx.mode() !== 'sess' || !t) return;
    if (e.target !== input && isField(e.target)) return;
    const text = dt ? dt.getData('text/plain') : '';
    if (text) {
      if (e.target === input) return; // the input's own event sends it
      e.preventDefault();
      sendText(text, 'sess.paste');
      return;
    }
    const it = Array.from((dt && dt.items) || []).find((x) => x.kind === 'file' && /^image\//.test(x.type));
    e.preventDefault();
    if (!it || ctx.linkDown(t.dev)) return;
    const file = it.getAsFile();
    const rd = new FileReader();
    rd.onload = () => {
      const url = String(rd.result || '');
      const i = url.indexOf(',');
      if (i < 0) return ctx.show('클립보드 이미지를 못 읽었습니다');
      call('sess.pasteImage', t.dev, t.sid, url.slice(i + 1)).catch(fail);
    };
    rd.onerror = () => ctx.show('클립보드 이미지를 못 읽었습니다');
    if (file) rd.readAsDataURL(file);
    else ctx.show('클립보드 이미지를 못 읽었습니다');
  });

  function pasteClip() {
    const t = ctx.target();
    if (!t) return ctx.show('갈 세션이 없습니다');
    if (ctx.linkDown(t.dev)) return;
    call('sess.pasteClip', t.dev, t.sid).catch(fail);
  }

  // ---- Pointer ----

  const viewRow = (p, r) => bigRow(p.v, r - p.v.b);
  // A pane's session, from its key (device id, ':', session id).
  const targetOf = (pane) => ({ pane, ...leafOfKey(pane) });
  const gridOf = (n, pane, p) => p && p.el.contains(n);

  doc.addEventListener('mousedown', (e) => {
    const pane = paneAt(e.target);
    if (pane) {
      ctx.activate(pane);
      const p = ctx.pane(pane);
      if (e.button === 0 && p && p.v && gridOf(e.target, pane, p)) {
        const cell = gridCellAt(p.el, e.clientX, e.clientY, p.v);
        gridSelSet(pane, cell);
        press = { pane, r: cell.r, c: cell.c, fc: cell.fc, ctrl: e.ctrlKey, alt: e.altKey };
        drag = { pane, x: e.clientX, y: e.clientY, timer: null };
        if (notes.has(pane)) setNote(pane, '');
        drawGrid(p.el, p.v);
        e.preventDefault();
      }
    }
    if (ctx.mode() === 'sess') clock.later(refocus, 0);
  });

  // The pointer's place during a drag; each frame drawn after it keeps the end under it.
  function extendAt(p, x, y) {
    gridSelDragAt(p.el, x, y, p.v);
    drawGrid(p.el, p.v);
  }

  function edgeTick() {
    if (!drag) return;
    drag.timer = null;
    const p = ctx.pane(drag.pane);
    if (!p) return;
    const b = p.el.getBoundingClientRect();
    const over = drag.y < b.top ? b.top - drag.y : drag.y > b.bottom ? drag.y - b.bottom : 0;
    if (!over) return;
    const ch = gridMetrics(p.el).ch;
    p.el.scrollTop += (drag.y < b.top ? -1 : 1) * edgeRows(over, ch) * ch;
    extendAt(p, drag.x, drag.y);
    drag.timer = clock.later(edgeTick, EDGE_MS);
  }

  doc.addEventListener('mousemove', (e) => {
    if (drag) {
      drag.x = e.clientX;
      drag.y = e.clientY;
      const p = ctx.pane(drag.pane);
      if (!p) return;
      const b = p.el.getBoundingClientRect();
      const out = e.clientY < b.top || e.clientY > b.bottom;
      if (out && drag.timer === null) drag.timer = clock.later(edgeTick, EDGE_MS);
      if (!out && drag.timer !== null) {
        clock.cancel(drag.timer);
        drag.timer = null;
      }
      extendAt(p, e.clientX, e.clientY);
      return;
    }
    if (e.buttons) return;
    const pane = paneAt(e.target);
    const p = pane && ctx.pane(pane);
    if (!p || !p.v || !gridOf(e.target, pane, p)) return;
    const cell = gridCellAt(p.el, e.clientX, e.clientY, p.v);
    if (hover && hover.pane === pane && hover.r === cell.r && hover.fc === cell.fc) return;
    hover = { pane, r: cell.r, fc: cell.fc };
    const link = gridLinkAt(p.v, cell.r, cell.fc);
    p.el.style.cursor = link && linkOpens(link) ? 'pointer' : '';
    const t = targetOf(pane);
    if (p.f && p.f.mo) hoverSend(t, { x: cell.fc, y: viewRow(p, cell.r), b: 'none', k: 'motion', c: e.ctrlKey, a: e.altKey });
  });

  function hoverSend(t, m) {
    if (hoverBusy) {
      hoverNext = { t, m };
      return;
    }
    hoverBusy = true;
    mouse(t, m, true).then(() => {
      hoverBusy = false;
      const n = hoverNext;
      hoverNext = null;
      if (n) hoverSend(n.t, n.m);
    });
  }

  doc.addEventListener('mouseup', (e) => {
    if (!drag || e.button !== 0) return;
    const pane = drag.pane;
    if (drag.timer !== null) clock.cancel(drag.timer);
    drag = null;
    gridSelDragEnd();
    const pr = press;
    press = null;
    const p = ctx.pane(pane);
    const t = targetOf(pane);
    if (!p || !p.v || !pr) return;
    if (gridSelRange(pane)) {
      gridSelPin(p.v);
      if (!(p.f && p.f.alt)) copySel(pane, p);
      sbAsk(pane);
      return;
    }
    gridSelClear();
    const link = gridLinkAt(p.v, pr.r, pr.fc);
    if (link && linkOpens(link)) {
      call('app.openURL', urlToDevice(link, t.dev !== 'local' ? ctx.devName(t.dev) : '')).catch(fail);
      return;
    }
    if (p.f && p.f.mo) {
      const at = { x: pr.fc, y: viewRow(p, pr.r), c: pr.ctrl, a: pr.alt };
      mouse(t, { ...at, b: 'left', k: '' }).then(() => mouse(t, { ...at, b: 'left', k: 'release' }));
    }
  });

  doc.addEventListener('wheel', (e) => {
    if (e.shiftKey) return;
    const pane = paneAt(e.target);
    const p = pane && ctx.pane(pane);
    if (!p || !p.f || !p.f.mo || !p.v) return;
    e.preventDefault();
    const kind = wheelKind(e.deltaX, e.deltaY);
    if ((kind === 'wheelup' || kind === 'wheeldown') && bigWheel(p.key, p.v, kind === 'wheelup')) {
      ctx.redraw();
      return;
    }
    const t = targetOf(pane);
    const cell = gridCellAt(p.el, e.clientX, e.clientY, p.v);
    mouse(t, { x: cell.fc, y: viewRow(p, cell.r), b: kind, k: '', c: e.ctrlKey, a: e.altKey });
  }, { passive: false });

  doc.addEventListener('scroll', (e) => {
    const pane = e.target && e.target.dataset ? e.target.dataset.pane : null;
    if (pane) sbAsk(pane);
  }, true);

  // ---- History ----

  function sbAsk(pane) {
    const p = ctx.pane(pane);
    const t = targetOf(pane);
    if (!p || !p.f || p.f.alt || !t || drag || asking.has(t.sid) || ctx.linkDown(t.dev)) return;
    const held = sbHeld(p.key);
    const el = p.el;
    const ch = gridMetrics(el).ch || 1;
    const c = sbChoice({
      held: !!held,
      back: held ? held.back : 0,
      empty: !!held && held.l.length === 0,
      top: !!held && held.top,
      nearTop: gridNearTop(el),
      atBottom: gridAtBottom(el),
      min: askMin.get(p.key) || sbMin(p.key),
    });
    askMin.set(p.key, c.min);
    if (held && c.want === held.back) return;
    asking.add(t.sid);
    call('sess.scrollback', t.dev, t.sid, c.want).then((page) => {
      asking.delete(t.sid);
      const now = ctx.pane(pane);
      if (!now || now.key !== p.key || !page) return;
      const top = now.el.scrollTop;
      const grew = sbTake(p.key, page);
      ctx.redraw();
      if (grew) {
        now.el.scrollTop = top + grew * ch;
        jumps.line(`scroll: ${pane} held ${grew > 0 ? '+' : ''}${grew} lines, top ${Math.round(top)}>${Math.round(now.el.scrollTop)}`);
      }
    }, () => asking.delete(t.sid));
  }

  function drawn(pane, ms) {
    draws.add(ms);
    const t = ctx.target();
    if (t && t.pane === pane) place();
    // History is asked for on a new frame, not on every redraw: an answer that did not line up
    // with the frames waits for the next frame instead of being asked for again at once.
    const p = ctx.pane(pane);
    if (p && p.f !== askedOn.get(pane)) {
      askedOn.set(pane, p.f);
      sbAsk(pane);
    }
  }

  // ---- Events and the rest ----

  function onEvent(name, payload) {
    if (name === 'sessClip') {
      const ev = payload || {};
      if (typeof ev.t !== 'string' || !ctx.watched(ev.sid)) return true;
      clipWrite(ev.t).then((ok) => {
        if (!ok) ctx.show('복사하지 못했습니다');
      });
      return true;
    }
    return false;
  }

  function wheelUps(dev, sid, x, y, n) {
    if (ctx.linkDown(dev)) return;
    for (let i = 0; i < n; i++) quiet('sess.mouse', dev, sid, { x, y, b: 'wheelup', k: '', c: false, a: false });
  }

  function clearScreen() {
    const t = ctx.target();
    if (!t || ctx.linkDown(t.dev)) return;
    call('sess.clearbuf', t.dev, t.sid).catch(fail);
  }

  const api = {
    input,
    keyDown,
    drawn,
    scrolled: sbAsk,
    wheelUps,
    clearScreen,
    pasteClip,
    place,
    copyNote: (pane) => (notes.has(pane) ? notes.get(pane).text : ''),
    composing: (pane) => !!comp && comp.pane === pane,
  };
  const kb = keyBarInit(ctx, api);
  Object.assign(api, {
    onEvent: (name, payload) => onEvent(name, payload) || kb.onEvent(name, payload),
    keybar: (el) => kb.draw(el),
    ink: kb.ink,
    inkOff: kb.inkOff,
    snippets: kb.snippets,
    resized: () => {
      kb.resized();
      place();
    },
  });
  doc.body.appendChild(input);
  return api;
}
