// The ink tools, one set for two surfaces ("faces"): `screen`, the whole desktop drawn on the
// overlay page, and `viewer`, a canvas over the file viewer. Marks are kept as strokes (lists of
// whole CSS pixel points relative to the face's canvas), never as canvas pixels, so every redraw
// paints them again. Pure functions first (tool states, transitions, hit tests); the functions
// that touch a canvas or the document do so only when called, so node's test runner can load
// this module.
import { A } from './parts.js';

export const ERASE_R = 8;
export const CLIP_BACKUP_MS = 100;
export const INK_COLOUR = '#e0603a';
const INK_WIDTH = 3;
// A chosen rectangle smaller than this either way is a slip, not a choice.
const CLIP_MIN = 4;

const P = '<svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" ' +
  'stroke-width="1.1" stroke-linecap="round" stroke-linejoin="round">';
const ICONS = {
  pen: P + '<path d="M2 12l1-3.2L10.6 1.2l2.2 2.2L5.2 11z"/><path d="M9.2 2.6l2.2 2.2"/></svg>',
  eraser: P + '<path d="M4.4 10.6L1.8 8l5.6-5.6 4.6 4.6-4 4z"/><path d="M4.6 5.2l4.6 4.6"/>' +
    '<path d="M1.5 12.5h11"/></svg>',
  select: P + '<path d="M1.5 4.5v-3h3M9.5 1.5h3v3M12.5 9.5v3h-3M4.5 12.5h-3v-3" ' +
    'stroke-dasharray="1.6 1.2"/></svg>',
  paste: P + '<rect x="2.5" y="2.5" width="9" height="10.5" rx="1"/>' +
    '<rect x="5" y="1" width="4" height="2.6" rx=".6"/></svg>',
  clear: P + '<path d="M2 3.5h10"/><path d="M5.5 3.5V2h3v1.5"/>' +
    '<path d="M3.2 3.5l.8 9h6l.8-9"/></svg>',
};

// The tools in the bar's order, with their tool tips.
export const INK_TOOLS = [
  ['pen', '연필'],
  ['eraser', '지우개'],
  ['clear', '전부 지우기'],
  ['select', '선택'],
  ['paste', '붙여넣기'],
];
const NAMES = Object.fromEntries(INK_TOOLS);
// One-shot tools: pressed, never shown as on.
export const INK_NEVER_ON = new Set(['clear', 'paste']);
// Tools with nothing to work on while the face has no marks.
export const INK_DIES_EMPTY = new Set(['eraser', 'clear']);
// Tools whose canvas takes the pointer.
const LIVE = new Set(['pen', 'eraser', 'select']);

// A page's ink state. Only the main page has `marks`: the overlay page holds the screen's
// strokes and reports their number, which the main page keeps there.
export function inkState(main = false) {
  const st = { tool: null, face: null, strokes: {}, clip: null };
  if (main) st.marks = 0;
  return st;
}

// Whether this state counts the screen's marks by the overlay's report.
function reported(st) {
  return typeof st.marks === 'number';
}

// Marks of a face: the reported count for the screen in the main page, else its strokes.
export function inkMarks(st, face) {
  if (face === 'screen' && reported(st)) return st.marks;
  return ((st.strokes && st.strokes[face]) || []).length;
}

export function inkOn(st, face, tool) {
  return !INK_NEVER_ON.has(tool) && st.tool === tool && st.face === face;
}

export function inkDead(st, face, tool) {
  return INK_DIES_EMPTY.has(tool) && inkMarks(st, face) === 0;
}

export function inkHot(st, face, tool) {
  return tool === 'clear' && inkMarks(st, face) > 0;
}

// Distance from a point to the segment a-b (the projection clamped to the segment).
function segDist(x, y, a, b) {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len2 = dx * dx + dy * dy;
  let px = a[0];
  let py = a[1];
  if (len2 > 0) {
    const t = Math.max(0, Math.min(1, ((x - a[0]) * dx + (y - a[1]) * dy) / len2));
    px = a[0] + t * dx;
    py = a[1] + t * dy;
  }
  return Math.hypot(x - px, y - py);
}

// Whether the eraser at (x, y) touches the stroke.
export function inkHits(stroke, x, y) {
  const pts = (stroke && stroke.pts) || [];
  for (let i = 0; i + 1 < pts.length; i++) {
    if (segDist(x, y, pts[i], pts[i + 1]) <= ERASE_R) return true;
  }
  return false;
}

export function inkWouldErase(st, face, x, y) {
  return ((st.strokes && st.strokes[face]) || []).some((s) => inkHits(s, x, y));
}

function off(st) {
  st.tool = null;
  st.face = null;
}

// The transitions: each changes the ink state in place from its argument.
export const INK_TRANS = {
  inkTool(st, { tool, face }) {
    if (inkDead(st, face, tool)) return;
    if (st.tool === tool && st.face === face) off(st);
    else {
      st.tool = tool;
      st.face = face;
    }
  },
  inkStroke(st, { face, stroke }) {
    st.strokes[face] = [...(st.strokes[face] || []), stroke];
  },
  inkErase(st, { face, x, y }) {
    const left = (st.strokes[face] || []).filter((s) => !inkHits(s, x, y));
    st.strokes[face] = left;
    if (left.length === 0) {
      if (face === 'screen' && reported(st)) st.marks = 0;
      off(st);
    }
  },
  inkClear(st, { face }) {
    st.strokes[face] = [];
    if (face === 'screen' && reported(st)) st.marks = 0;
    off(st);
  },
  inkMarks(st, { n }) {
    st.marks = Math.trunc(Number(n)) || 0;
    if (st.marks === 0 && st.tool === 'eraser' && st.face === 'screen') off(st);
  },
  inkClip(st, { face, rect }) {
    st.clip = { face, ...rect };
    off(st);
  },
};

// The rectangle two corners span, in whole pixels.
export function inkRect(a, b) {
  return {
    x: Math.min(a[0], b[0]),
    y: Math.min(a[1], b[1]),
    w: Math.abs(b[0] - a[0]),
    h: Math.abs(b[1] - a[1]),
  };
}

// Whether a dragged rectangle is a choice (else the drag just turns the tool off).
export function inkClipChosen(r) {
  return r.w >= CLIP_MIN && r.h >= CLIP_MIN;
}

function buttonClasses(st, face, tool) {
  let c = 'key tool';
  if (inkOn(st, face, tool)) c += ' on';
  if (inkHot(st, face, tool)) c += ' hot';
  if (inkDead(st, face, tool)) c += ' dead';
  return c;
}

// The tool bar's buttons as markup.
export function inkToolsHTML(st, face, tools = INK_TOOLS.map(([t]) => t)) {
  return tools
    .map((t) => `<button class="${buttonClasses(st, face, t)}" data-tool="${A(t)}" ` +
      `data-face="${A(face)}" title="${A(NAMES[t] || t)}">${ICONS[t] || ''}</button>`)
    .join('');
}

// Updates the bar in place when its buttons are the wanted ones in order (they keep their
// identity, so a double click on them still arrives), else rebuilds it.
export function inkToolsSync(box, st, face, tools = INK_TOOLS.map(([t]) => t)) {
  const btns = [...box.querySelectorAll('button.tool')];
  const same = btns.length === tools.length &&
    btns.every((b, i) => b.dataset.tool === tools[i] && b.dataset.face === face);
  if (!same) {
    box.innerHTML = inkToolsHTML(st, face, tools);
    return;
  }
  btns.forEach((b, i) => {
    const t = tools[i];
    b.classList.toggle('on', inkOn(st, face, t));
    b.classList.toggle('hot', inkHot(st, face, t));
    b.classList.toggle('dead', inkDead(st, face, t));
  });
}

// The canvas's classes: `live` while a drawing tool is on for its face, `erase` for the eraser.
export function inkFace(canvas, st, face) {
  canvas.classList.toggle('live', st.face === face && LIVE.has(st.tool));
  canvas.classList.toggle('erase', st.face === face && st.tool === 'eraser');
}

function strokePath(ctx, s) {
  const pts = s.pts || [];
  if (pts.length < 2) return;
  ctx.beginPath();
  ctx.moveTo(pts[0][0], pts[0][1]);
  for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0], pts[i][1]);
  ctx.stroke();
}

function pen(ctx) {
  ctx.strokeStyle = INK_COLOUR;
  ctx.lineWidth = INK_WIDTH;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.setLineDash([]);
}

export function paintInk(canvas, strokes) {
  const ctx = canvas.getContext('2d');
  pen(ctx);
  for (const s of strokes || []) strokePath(ctx, s);
}

// Sizes the bitmap to the laid-out canvas (a canvas without size tries again next frame), then
// paints the face's strokes. Returns whether it painted.
export function redrawInk(canvas, face, st) {
  const w = Math.round(canvas.clientWidth);
  const h = Math.round(canvas.clientHeight);
  if (w < 1 || h < 1) {
    requestAnimationFrame(() => redrawInk(canvas, face, st));
    return false;
  }
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  } else {
    canvas.getContext('2d').clearRect(0, 0, w, h);
  }
  paintInk(canvas, st.strokes[face]);
  return true;
}

function drawChoice(canvas, face, st, r) {
  redrawInk(canvas, face, st);
  const ctx = canvas.getContext('2d');
  ctx.strokeStyle = INK_COLOUR;
  ctx.lineWidth = 1;
  ctx.setLineDash([4, 3]);
  // Just outside the chosen pixels, so the frame never lands in the copied picture.
  ctx.strokeRect(r.x - 0.5, r.y - 0.5, r.w + 1, r.h + 1);
}

// Sends a chosen rectangle once, in document CSS pixels with the document's client width, after
// two animation frames (the dashed frame is off the screen by then) or CLIP_BACKUP_MS, whichever
// comes first.
export function inkClipSend(canvas, r, send) {
  const box = canvas.getBoundingClientRect();
  const msg = {
    x: r.x + box.left + window.scrollX,
    y: r.y + box.top + window.scrollY,
    w: r.w,
    h: r.h,
    cw: document.documentElement.clientWidth,
  };
  let sent = false;
  const once = () => {
    if (sent) return;
    sent = true;
    send(msg);
  };
  requestAnimationFrame(() => requestAnimationFrame(once));
  setTimeout(once, CLIP_BACKUP_MS);
}

// Connects a canvas to pointer input, once per canvas and face. The canvas only gets the pointer
// while it is live for its own face, so the handlers look only at the tool.
export function wireInk(canvas, face, st, apply, after) {
  if (canvas.__vlInkWired) return;
  canvas.__vlInkWired = true;
  let choosing = null;
  let erasing = false;
  let stroke = null;
  const at = (e) => [Math.round(e.offsetX), Math.round(e.offsetY)];
  const capture = (e) => {
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch (_) {
      // Capture is a convenience; a drag that leaves the canvas still ends on pointer up.
    }
  };
  const eraseAt = (p) => {
    if (!inkWouldErase(st, face, p[0], p[1])) return;
    apply('inkErase', { face, x: p[0], y: p[1] });
    redrawInk(canvas, face, st);
    if (after && inkMarks(st, face) === 0) after();
  };
  canvas.addEventListener('pointerdown', (e) => {
    const p = at(e);
    if (st.tool === 'select') {
      capture(e);
      choosing = { a: p, b: p };
    } else if (st.tool === 'eraser') {
      capture(e);
      erasing = true;
      eraseAt(p);
    } else if (st.tool === 'pen') {
      capture(e);
      stroke = { pts: [p] };
    } else {
      return;
    }
    e.preventDefault();
  });
  canvas.addEventListener('pointermove', (e) => {
    const p = at(e);
    if (choosing) {
      choosing.b = p;
      drawChoice(canvas, face, st, inkRect(choosing.a, choosing.b));
    } else if (erasing) {
      eraseAt(p);
    } else if (stroke) {
      stroke.pts.push(p);
      const ctx = canvas.getContext('2d');
      pen(ctx);
      strokePath(ctx, stroke);
    }
  });
  const end = () => {
    erasing = false;
    if (choosing) {
      const r = inkRect(choosing.a, choosing.b);
      choosing = null;
      if (inkClipChosen(r)) apply('inkClip', { face, rect: r });
      else apply('inkTool', { tool: 'select', face });
      redrawInk(canvas, face, st);
      if (after) after();
    }
    if (stroke) {
      const s = stroke;
      stroke = null;
      if (s.pts.length > 1) {
        apply('inkStroke', { face, stroke: s });
        if (after && inkMarks(st, face) === 1) after();
      }
    }
  };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', end);
}
