// Three panes drawn by the terminal view with terminal input mounted over them, on the stand-in
// bridge and a virtual clock: local:1 a shell, local:2 a full-screen program that asked for the
// mouse, box:3 a shell on another device. The page-wide shortcuts run first, as the main page
// does.
import * as T from './term.js';
import { keyAction } from './keys.js';
import { askBox, popupOpen, askOpen } from './parts.js';
import { termInputInit } from './terminput.js';
import { vclock } from './vclock.js';

window.VC = vclock();

const row = (t) => ({ s: [{ t, w: t.length }] });
const pad = (t, n) => t + ' '.repeat(Math.max(0, n - t.length));
const F = {
  'local:1': { c: 60, r: 4, b: 10, g: 1, x: 2, y: 3, v: true,
    l: [row(pad('see https://example.com/a_b. then', 60)), row(pad('hello world', 60)), row(pad('', 60)), row('$ ')] },
  'local:2': { c: 60, r: 4, b: 0, g: 1, x: 0, y: 0, v: true, alt: true, mo: 1,
    l: [row(pad('menu one', 60)), row(pad('menu two', 60)), row(pad('', 60)), row(pad('', 60))] },
  'box:3': { c: 60, r: 2, b: 0, g: 1, x: 0, y: 1, v: true,
    l: [row(pad('serving http://localhost:8080/x?y=1 now', 60)), row('$ ')] },
};
const EL = { 'local:1': 'p1', 'local:2': 'p2', 'box:3': 'p3' };
const V = {};
window.S = {
  act: 'local:1', mode: 'sess', focus: 'term', down: new Set(), gone: new Set(), watched: new Set(['1', '2', '3']),
  shown: [], knocked: [], sessions: [], helps: 0, acts: [], reachable: true,
};

function redraw() {
  for (const k of Object.keys(F)) {
    T.sbFollow(k, F[k]);
    V[k] = T.gridView(F[k], k);
    T.drawGrid(document.getElementById(EL[k]), V[k]);
  }
  if (window.TI) {
    window.TI.keybar(document.getElementById('kb'));
    for (const k of Object.keys(F)) window.TI.drawn(k);
  }
}
window.setFrame = (k, f) => {
  F[k] = f;
  redraw();
};

const target = () => {
  if (!S.act) return null;
  const i = S.act.indexOf(':');
  return { pane: S.act, dev: S.act.slice(0, i), sid: S.act.slice(i + 1) };
};
const ctx = {
  call: (m, ...a) => window.vantrel(m, ...a),
  mode: () => S.mode,
  target,
  termFocused: () => S.mode === 'sess' && S.focus === 'term' && !!target(),
  pane: (k) => (F[k] ? { el: document.getElementById(EL[k]), f: F[k], v: V[k], key: k } : null),
  watched: (sid) => S.watched.has(sid),
  linkDown: (dev) => S.down.has(dev),
  signalGone: (dev) => S.gone.has(dev),
  knock: (dev) => S.knocked.push(dev),
  devName: (dev) => (dev === 'local' ? '이 PC' : dev),
  reachable: () => S.reachable,
  activate: (k) => {
    S.act = k;
    S.focus = 'term';
    redraw();
  },
  redraw,
  show: (m) => S.shown.push(m),
  ask: (o) => askBox(o),
  help: () => S.helps++,
  dialogOpen: () => popupOpen() || askOpen(),
  newSessionAt: (dev, name, dir, cmd) => S.sessions.push([dev, name, dir, cmd]),
  storage: localStorage,
  now: VC.now,
  later: VC.later,
  cancel: VC.cancel,
};

document.addEventListener('keydown', (e) => {
  if (e.defaultPrevented || e.isComposing) return;
  if (popupOpen() || askOpen()) return;
  const a = keyAction(e, { flavour: { sessions: true, sides: ['L'], explorer: false }, mode: S.mode, focus: S.focus,
    tabs: 2, ink: !!window.TI.ink() });
  if (a.act === 'pass') {
    if (ctx.termFocused()) window.TI.keyDown(e);
    return;
  }
  if (a.pass) return;
  e.preventDefault();
  S.acts.push(a.act);
  if (a.act === 'inkOff') window.TI.inkOff();
  if (a.act === 'termClear') window.TI.clearScreen();
});

window.T = T;
window.TI = termInputInit(ctx);
redraw();
window.tiReady = true;
