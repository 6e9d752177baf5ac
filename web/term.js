// The terminal view's state and rules that need no page: scroll-back held above the live
// screen, the big-board shift measurement, the text a selection copies, links in the grid and
// their rewrite for sessions on another device. Frames are the session server's records: `c`
// columns, `r` rows, `l` lines ({s: spans, w: continues the row above}), `b` the top line's
// number, `g` the buffer generation, `x`/`y`/`v` the cursor, `alt`, `mo`. A span is {t, w, d,
// f, b, a, u, l}; the server gives each span's width in cells, so nothing here measures text.

export const SBFLOOR = 1;
export const SBCAP = 20000;

// ---- Cells of a row -----------------------------------------------------------------------

// The characters of a row with the cell each starts at and its width in cells. A span's
// characters share its cells evenly; an empty text stands for blanks.
export function rowCells(line) {
  const out = [];
  let at = 0;
  for (const sp of (line && line.s) || []) {
    const w = Math.max(0, sp.w | 0);
    let ch = Array.from(sp.t || '');
    if (ch.length === 0 && w > 0) ch = Array(w).fill(' ');
    const per = ch.length ? w / ch.length : 0;
    ch.forEach((t, i) => out.push({ t, c: at + i * per, w: per, sp }));
    at += w;
  }
  return out;
}

const isBlank = (t) => t === ' ' || t === '\t' || t === '\u00a0' || t === '';

function rowText(line) {
  return rowCells(line).map((x) => x.t).join('');
}

// ---- Scroll-back --------------------------------------------------------------------------

const SB = new Map();
const SBLAST = new Map();
const SBVIEW = new Map();
const SBMIN = new Map();
let gaugeLog = null;
let gaugeMin = -1;
let gaugeN = 0;
let gaugeSkipped = 0;

// Where gauge lines go (the page installs app.log); `now` is for tests.
export function sbGaugeTo(fn) {
  gaugeLog = fn;
}

export function sbGauge(ev, now = Date.now()) {
  if (!gaugeLog) return;
  const min = Math.floor(now / 60000);
  if (min !== gaugeMin) {
    const skipped = gaugeSkipped;
    gaugeMin = min;
    gaugeN = 0;
    gaugeSkipped = 0;
    if (skipped) ev += ' (+' + skipped + ' unlogged)';
  }
  if (gaugeN >= 120) {
    gaugeSkipped++;
    return;
  }
  gaugeN++;
  gaugeLog('sbg ' + ev);
}

function sbDrop(key) {
  SB.delete(key);
  SBVIEW.delete(key);
}

export function sbReset(key) {
  if (key === undefined || key === null) {
    SB.clear();
    SBLAST.clear();
    SBVIEW.clear();
    SBMIN.clear();
    return;
  }
  sbDrop(key);
  SBLAST.delete(key);
  SBMIN.delete(key);
}

export const sbHas = (key) => SB.has(key) && SB.get(key).l.length > 0;
export const sbAtTop = (key) => SB.has(key) && SB.get(key).top;
export const sbBack = (key) => (SB.has(key) ? SB.get(key).back : 0);
export const sbMin = (key) => SBMIN.get(key) || SBFLOOR;
export const sbHeld = (key) => SB.get(key);

// Keeps the held lines in step with a new frame: base + held count = the frame's top line.
// Lines that scrolled off the top of the last frame are carried over; anything that does not
// line up is dropped, to be asked for again.
export function sbFollow(key, f) {
  const last = SBLAST.get(key);
  const sb = SB.get(key);
  if (f.alt) {
    if (sb) sbDrop(key);
  } else if (last && last.g !== f.g) {
    if (sb) {
      sbDrop(key);
      sbGauge('gen ' + key + ' ' + last.g + '>' + f.g);
    }
  } else if (sb) {
    const want = f.b - sb.base;
    const n = sb.l.length;
    if (want < 0) sbDrop(key);
    else if (want < n) sb.l = sb.l.slice(0, want);
    else if (want > n) {
      const k = want - n;
      if (last && !last.alt && last.l.length >= k) {
        sb.l = sb.l.concat(last.l.slice(0, k));
        const over = sb.l.length - SBCAP;
        if (over > 0) {
          sb.l = sb.l.slice(over);
          sb.base += over;
          sb.top = false;
        }
      } else sbDrop(key);
    }
  }
  SBLAST.set(key, { b: f.b, l: f.l, g: f.g, alt: !!f.alt });
}

// Stores an answer of sess.scrollback; answers how many lines were added above.
export function sbTake(key, page) {
  const old = SB.has(key) ? SB.get(key).l.length : 0;
  let l = (page.l || []).slice();
  let base = page.b | 0;
  let top = !!page.top;
  if (l.length > SBCAP) {
    base += l.length - SBCAP;
    l = l.slice(l.length - SBCAP);
    top = false;
  }
  SB.set(key, { base, l, top, back: page.back | 0 });
  SBVIEW.delete(key);
  if (l.length > 0 && page.back > 0) SBMIN.set(key, Math.min(SBMIN.get(key) || Infinity, page.back));
  return l.length - old;
}

// The frame to draw: on the main screen the held lines joined above the live screen; on the
// alternate screen the big-board window when one applies; else the frame itself.
export function gridView(f, key) {
  if (f.alt) return bigView(f, key);
  const sb = SB.get(key);
  if (!sb || sb.l.length === 0) return f;
  const n = sb.l.length;
  const c = SBVIEW.get(key);
  if (c && c.f === f && c.n === n) return c.v;
  const v = { ...f, l: sb.l.concat(f.l), r: n + f.l.length, b: sb.base, y: f.y + n };
  SBVIEW.set(key, { f, n, v });
  return v;
}

// ---- Big board ----------------------------------------------------------------------------

export const BIG_STEP = 3;
export const BIG_CLUSTER = 8;
export const BIG_PILL = '(ctrl+End)';

const BIG = new Map();

export function bigRows(key, rows) {
  const b = BIG.get(key) || { rows: 0, off: 0, gap: 0, n: 0, t: null, debt: 0, hold: false };
  b.rows = rows | 0;
  BIG.set(key, b);
}
export const bigDrop = (key) => BIG.delete(key);

// How far the body rows moved between two boards: k > 0 when the content moved down (new row i
// is old row i - k), k < 0 when new output pushed it up. Answers 0 unless the moved rows
// clearly outnumber both the failed matches and the rows that stayed in place.
export function bigShift(old, neu, lo = 0, hi = neu.length) {
  const rows = hi - lo;
  let stayed = 0;
  for (let i = lo; i < hi; i++) if (neu[i] && neu[i] === old[i]) stayed++;
  let best = 0;
  let bestMoved = 0;
  for (let k = -rows; k <= rows; k++) {
    if (k === 0) continue;
    let moved = 0;
    let failed = 0;
    for (let i = lo; i < hi; i++) {
      if (!neu[i] || neu[i] === old[i]) continue;
      const j = i - k;
      if (j >= lo && j < hi && old[j] === neu[i]) moved++;
      else failed++;
    }
    if (moved >= 2 && moved > 2 * failed && moved > bestMoved) {
      best = k;
      bestMoved = moved;
    }
  }
  return bestMoved > stayed ? best : 0;
}

// The window over a tall board; not built yet beyond the frame itself.
function bigView(f) {
  return f;
}

// ---- Copy text ----------------------------------------------------------------------------

// A selection range {r0, c0, r1, c1}: absolute rows, c0 the first selected cell, c1 the caret
// column after the last one. Answers the text to copy, built from the frame's cells.
export function gridSelText(f, rg) {
  if (!rg) return '';
  const { r0, c0, r1, c1 } = rg;
  const cols = f.c | 0;
  const rows = [];
  for (let r = r0; r <= r1; r++) {
    const i = r - f.b;
    if (i < 0 || i >= f.l.length) continue;
    const from = r === r0 ? c0 : 0;
    const to = r === r1 ? c1 : Infinity;
    const cells = rowCells(f.l[i]).filter((x) => x.c + x.w > from && x.c < to);
    rows.push({ i, text: cells.map((x) => x.t).join(''), toEnd: r < r1 || to >= cols });
  }
  let out = '';
  rows.forEach((row, n) => {
    const next = rows[n + 1];
    let t = row.text;
    if (!next) {
      out += row.toEnd ? t.replace(/[ \t]+$/, '') : t;
      return;
    }
    const nextLine = f.l[next.i];
    if (nextLine && nextLine.w) {
      out += t;
      return;
    }
    if (row.toEnd) t = t.replace(/[ \t]+$/, '');
    const join = appWrap(rowText(f.l[row.i]), rowText(nextLine), cols);
    if (join === null) out += t + '\n';
    else {
      out += t + join;
      next.text = next.text.replace(/^[ \t]+/, '');
    }
  });
  return out;
}

// A line the program split itself (an indented continuation): the joint to use (no blank or
// one blank) or null to keep the line break.
export function appWrap(row, next, cols) {
  const vis = row.replace(/[ \t]+$/, '');
  if (!vis.trim() || !/^[ \t]+\S/.test(next)) return null;
  const ind = next.length - next.replace(/^[ \t]+/, '').length;
  const body = next.slice(ind).replace(/[ \t]+$/, '');
  const head = body.split(/[ \t]/)[0].length;
  const tail = vis.split(/[ \t]/).pop().length;
  const vlen = Array.from(vis).length;
  const rowInd = vis.length - vis.replace(/^[ \t]+/, '').length;
  const full = vlen === cols || (vlen === cols - 1 && !/[ \t]/.test(vis.slice(rowInd)));
  const exact = vlen === cols && Array.from(next.replace(/[ \t]+$/, '')).length === cols - 1 && !/[ \t]/.test(body);
  if (full && !exact && tail + head > cols - ind) {
    return /^(-|~\/|[A-Z][A-Z0-9_]*=)/.test(body) ? ' ' : '';
  }
  if (vlen + 1 + head > cols) return ' ';
  return null;
}

// ---- Links --------------------------------------------------------------------------------

const WEB = /^https?:\/\//i;

// The address under a clicked cell: the cell's own hyperlink when it is a web address, else a
// web address written in the row and the rows it wraps into.
export function gridLinkAt(f, r, fc) {
  const i = r - f.b;
  if (!f.l || i < 0 || i >= f.l.length) return '';
  const cells = rowCells(f.l[i]);
  const hitAt = cells.findIndex((x) => fc >= x.c && fc < x.c + x.w);
  const hit = cells[hitAt];
  if (hit && hit.sp.l && WEB.test(hit.sp.l)) return hit.sp.l;
  let top = i;
  while (top > 0 && f.l[top].w) top--;
  let bot = i;
  while (bot + 1 < f.l.length && f.l[bot + 1].w) bot++;
  let text = '';
  let at = -1;
  for (let j = top; j <= bot; j++) {
    (j === i ? cells : rowCells(f.l[j])).forEach((x, n) => {
      if (j === i && n === hitAt) at = text.length;
      text += x.t;
    });
  }
  if (at < 0) return '';
  const re = /https?:\/\/[^\s<>"'`]+/gi;
  let m;
  while ((m = re.exec(text))) {
    const a = linkTrim(m[0]);
    if (at >= m.index && at < m.index + a.length) return a;
  }
  return '';
}

const PAIRS = { ')': '(', ']': '[', '}': '{' };
const count = (s, ch) => s.split(ch).length - 1;

// Trailing punctuation is the sentence's, and a closing bracket is the address's only while
// the address opened it.
export function linkTrim(a) {
  for (;;) {
    const e = a[a.length - 1];
    if ('.,;:!?\'"'.includes(e)) a = a.slice(0, -1);
    else if (PAIRS[e] && count(a, e) > count(a, PAIRS[e])) a = a.slice(0, -1);
    else return a;
  }
}

// Only web addresses are opened from a terminal.
export const linkOpens = (a) => WEB.test(a || '');

const LOOPBACK = new Set(['localhost', '127.0.0.1', '0.0.0.0', '[::1]', '::1']);

// A session on another device: its loopback addresses mean that device, reached by name.
export function urlToDevice(a, dev) {
  if (!dev) return a;
  let u;
  try {
    u = new URL(a);
  } catch {
    return a;
  }
  if (!LOOPBACK.has(u.hostname.toLowerCase())) return a;
  return u.protocol + '//' + dev + '.vantrel.internal' + (u.port ? ':' + u.port : '') + u.pathname + u.search + u.hash;
}
