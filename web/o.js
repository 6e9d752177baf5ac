// The ink page of the overlay window: the screen's marks on one canvas over the whole desktop.
// The tool comes from the app window (the tool bar is in a main window's session view); the page
// tells the app window when it is ready, how many marks it holds, the rectangle chosen for a
// copy, an Escape and its errors.
import { INK_TRANS, inkState, inkFace, wireInk, redrawInk, inkClipSend } from './ink.js';

const FACE = 'screen';
const st = inkState();
let sentMarks = null;

// Messages go out through the web view's channel; without one nothing is sent.
function send(msg) {
  const ext = window.external;
  if (ext && typeof ext.invoke === 'function') ext.invoke(JSON.stringify(msg));
}

function reportMarks() {
  const n = (st.strokes[FACE] || []).length;
  if (n === sentMarks) return;
  sentMarks = n;
  send({ ink: 'marks', n });
}

const canvas = document.getElementById('inkO');

function apply(name, arg) {
  const t = Object.prototype.hasOwnProperty.call(INK_TRANS, name) ? INK_TRANS[name] : null;
  if (!t) {
    send({ ink: 'err', why: '모르는 전이: ' + name });
    return;
  }
  t(st, arg);
  if (name === 'inkClip') inkClipSend(canvas, arg.rect, (r) => send({ ink: 'clip', ...r }));
  reportMarks();
  inkFace(canvas, st, FACE);
}

function paint() {
  inkFace(canvas, st, FACE);
  wireInk(canvas, FACE, st, apply);
  return redrawInk(canvas, FACE, st);
}

window.__vlInkTool = (tool) => {
  st.tool = tool ? String(tool) : null;
  st.face = tool ? FACE : null;
  paint();
};

window.__vlInkClear = () => {
  apply('inkClear', { face: FACE });
  paint();
};

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  e.preventDefault();
  send({ ink: 'esc' });
});

window.addEventListener('resize', paint);
new ResizeObserver(paint).observe(document.documentElement);

// Ready once the first paint has happened (a canvas not yet laid out paints on a later frame).
function first() {
  if (paint()) send({ ink: 'ready' });
  else requestAnimationFrame(first);
}
first();
