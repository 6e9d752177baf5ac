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
export const BIG_PAY_GAP = 60;
export const BIG_PAY_STALE = 400;
export const BIG_PAY_LINES = 3;
export const BIG_PAY_MAX = 6;

// Sends wheel-up notches to a session (key, x, y, notches); the sessions view installs it.
let BIG_PAY = null;
export function bigPayTo(fn) {
  BIG_PAY = fn;
}

const BIG = new Map();

export function bigRows(key, rows) {
  const b = BIG.get(key) || { rows: 0, off: 0, gap: 0, n: 0, t: null, debt: 0, hold: false, payIn: 0, payAt: 0, payGot: 0 };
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

const isRule = (t) => t.length >= 20 && /^─+$/.test(t);

// Where a board's fixed bottom (the input box and what belongs to it) starts, or n for none:
// at the second rule from the bottom within the last 16 rows, or at the pill just above it.
export function bigFixed(texts, raw, cols) {
  const n = texts.length;
  let seen = 0;
  let rule = -1;
  for (let i = n - 1; i >= Math.max(0, n - 16); i--) {
    if (isRule(texts[i]) && ++seen === 2) {
      rule = i;
      break;
    }
  }
  if (rule < 0) return n;
  for (let i = rule - 1; i >= Math.max(0, rule - 3); i--) if (texts[i].includes(BIG_PILL)) return i;
  let at = rule;
  for (let i = rule - 1; i >= Math.max(0, rule - 2); i--) {
    const lead = raw[i].length - raw[i].replace(/^\s+/, '').length;
    if (!texts[i] || lead < cols / 3) break;
    at = i;
  }
  return at;
}

// The window over an alternate-screen board taller than the pane: the body's rows ending `off`
// lines above its end, padding, then the fixed bottom.
function bigView(f, key) {
  const b = BIG.get(key);
  const n = f.l.length;
  if (!b || !f.mo || !b.rows || n <= b.rows) return f;
  const raw = f.l.map(rowText);
  const texts = raw.map((t) => t.trim());
  const cols = f.c | 0;
  let pad = 0;
  while (pad < n && !texts[pad]) pad++;
  let fs = bigFixed(texts, raw, cols);
  let gap = 0;
  while (fs - gap - 1 >= 0 && !texts[fs - gap - 1]) gap++;
  if (gap <= 1) {
    let top = fs - gap;
    while (top > 0 && texts[top - 1] && fs - gap - top < BIG_CLUSTER + 1) top--;
    const size = fs - gap - top;
    let empty = 0;
    while (top - empty - 1 >= 0 && !texts[top - empty - 1]) empty++;
    if (size > 0 && size <= BIG_CLUSTER && empty >= 3 && top - empty >= pad) {
      fs = top;
      gap = empty;
    }
  }
  if (n - fs >= b.rows) {
    fs = n;
    gap = 0;
    while (fs - gap - 1 >= 0 && !texts[fs - gap - 1]) gap++;
  }
  const bodyEnd = Math.max(pad, fs - gap);
  const bodyLen = bodyEnd - pad;
  const h = b.rows - (n - fs);
  const spare = Math.max(0, bodyLen - h);
  const pill = texts.slice(fs).some((t) => t.includes(BIG_PILL));
  // Keep the reading position while the window is moved up and the board moves under it.
  if ((b.off > 0 || b.debt > 0 || b.payIn > 0) && b.t && b.n === n) {
    if (b.gap !== gap) b.off += b.gap - gap;
    // Claude Code scrolled back keeps its own place: no measuring while a pill shows, unless
    // notches of ours are on their way and their effect must be counted.
    if ((!pill && !b.pill) || b.payIn > 0) {
      const k = bigShift(b.t, texts, pad, bodyEnd);
      if (k < 0 && !pill) b.hold = true;
      if (k !== 0) {
        const want = b.off + b.debt - k;
        b.off = Math.min(spare, Math.max(0, want));
        b.debt = Math.max(0, want - b.off);
        b.payGot = bigNow();
        if (k > 0) b.payIn = Math.max(0, b.payIn - k);
      }
    }
  }
  b.off = Math.min(spare, Math.max(0, b.off));
  Object.assign(b, { gap, n, t: texts, pill, spare, h });
  const end = bodyEnd - b.off;
  const start = Math.max(pad, end - h);
  const map = [];
  for (let i = start; i < end; i++) map.push(i);
  while (map.length < h) map.push(-1);
  for (let i = fs; i < n; i++) map.push(i);
  // The pill row keeps only the pill and its blank margins; the rows from it to the next rule
  // show empty (Claude Code's own leftovers there belong to the scrolled-back view).
  const pr = pill ? texts.findIndex((t, i) => i >= fs && t.includes(BIG_PILL)) : -1;
  let pe = pr;
  if (pr >= 0) while (pe + 1 < n && !isRule(texts[pe + 1])) pe++;
  const l = map.map((i) => (i < 0 || (i > pr && i <= pe) ? { s: [] } : i === pr ? bigPillRow(f.l[i]) : f.l[i]));
  const y = map.indexOf(f.y);
  b.payX = cols >> 1;
  b.payY = map[Math.floor(map.length / 3)];
  if (b.payY < 0) b.payY = Math.floor(n / 3);
  return { ...f, l, r: l.length, y: y < 0 ? 0 : y, v: f.v && y >= 0, big: { map } };
}

// A row holding the pill, cut to the pill and the blanks around it that share its background;
// the rest of the row is blank.
export function bigPillRow(line) {
  const cells = rowCells(line);
  const text = cells.map((x) => x.t).join('');
  const at = text.indexOf(BIG_PILL);
  if (at < 0) return line;
  const from = Array.from(text.slice(0, at)).length;
  const len = Array.from(BIG_PILL).length;
  const bg = cells[from].sp.b || '';
  let a = from;
  let z = from + len;
  while (a > 0 && isBlank(cells[a - 1].t) && (cells[a - 1].sp.b || '') === bg) a--;
  while (z < cells.length && isBlank(cells[z].t) && (cells[z].sp.b || '') === bg) z++;
  const lead = Math.round(cells[a].c);
  const s = lead ? [{ t: ' '.repeat(lead), w: lead }] : [];
  for (let i = a; i < z; i++) {
    const x = cells[i];
    const last = s[s.length - 1];
    if (last && last.src === x.sp) {
      last.t += x.t;
      last.w += x.w;
    } else s.push({ ...x.sp, t: x.t, w: x.w, src: x.sp });
  }
  for (const sp of s) delete sp.src;
  return { ...line, s };
}

let bigNow = () => Date.now();
// The clock the pay-back reads (a test gives a virtual one).
export function bigClock(fn) {
  bigNow = fn || (() => Date.now());
}

// Pays the window's debt to the program after a draw: lines the reader asked for above the
// board's top, and the hold (new output pushing the conversation up), are sent as wheel-up
// notches so the program scrolls itself back. Notches wait 60 ms apart and never outrun what
// is owed; when 400 ms pass after a send with no shift measured, the program is at its top and
// the debt is dropped. Answers the notches sent.
export function bigPay(key) {
  const b = BIG.get(key);
  if (!b || !BIG_PAY || (!b.debt && !b.hold && !b.payIn)) return 0;
  const now = bigNow();
  if (b.payAt && now - Math.max(b.payAt, b.payGot) >= BIG_PAY_STALE && (b.payGot < b.payAt || b.payIn > 0)) {
    Object.assign(b, { debt: 0, hold: false, payIn: 0, payAt: 0 });
    return 0;
  }
  if (b.payAt && now - b.payAt < BIG_PAY_GAP) return 0;
  let n = 0;
  const owed = b.debt - b.payIn;
  if (owed > 0) n = Math.min(BIG_PAY_MAX, Math.ceil(owed / BIG_PAY_LINES));
  else if (b.hold && !b.payIn) n = 1;
  if (!n) return 0;
  b.hold = false;
  b.payIn += n * BIG_PAY_LINES;
  b.payAt = now;
  BIG_PAY(key, b.payX | 0, b.payY | 0, n);
  return n;
}

// The big board's own motion: wheel notches and pages move the window within the body and
// answer whether they moved it (else they belong to the program). A user's move forgets the
// debt and the hold.
export function bigUserMoved(key) {
  const b = BIG.get(key);
  if (b) {
    b.debt = 0;
    b.hold = false;
    b.payIn = 0;
    b.payAt = 0;
  }
}

function bigMove(key, by) {
  const b = BIG.get(key);
  bigUserMoved(key);
  if (!b || b.spare === undefined) return false;
  const off = Math.min(b.spare, Math.max(0, b.off + by));
  if (off === b.off) return false;
  b.off = off;
  return true;
}

export const bigActive = (view) => !!(view && view.big);
export const bigWheel = (key, view, up) => bigActive(view) && bigMove(key, up ? BIG_STEP : -BIG_STEP);
export const bigPageUp = (key, view) => bigActive(view) && bigMove(key, Math.max(1, BIG.get(key).h - 1));
export const bigPageDown = (key, view) =>
  bigActive(view) && !BIG.get(key).pill && bigMove(key, -Math.max(1, BIG.get(key).h - 1));
export const bigRow = (view, row) => (view && view.big ? view.big.map[row] : row);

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

// ---- Selection ----------------------------------------------------------------------------

// The selection: anchor `a` and moving end `b` ({r absolute row, c caret column}) and the pane
// `o` it started in; other panes draw none.
let gsel = null;

export function gridSelSet(key, p) {
  gsel = { a: { r: p.r, c: p.c }, b: { r: p.r, c: p.c }, o: key };
}
export function gridSelExtend(p) {
  if (gsel) gsel.b = { r: p.r, c: p.c };
}
export function gridSelClear() {
  gsel = null;
  gdragPt = null;
}

// While a drag is in progress: the pointer's viewport position. The moving end stays under it,
// so output that scrolls under a still pointer extends the selection.
let gdragPt = null;

// The pointer at (x, y) during a drag over el: the moving end goes to the cell under it (kept
// within the element's box) and the position is remembered for the frames to come.
export function gridSelDragAt(el, x, y, f) {
  if (!gsel) return;
  gdragPt = { x, y };
  gridSelFollow(el, f);
}
export function gridSelDragEnd() {
  gdragPt = null;
}
export const gridDragging = () => gdragPt !== null;

// Before a frame of the selection's pane is drawn: the moving end re-read under the remembered
// pointer position.
export function gridSelFollow(el, f) {
  if (!gdragPt || !gsel || gsel.o !== (el.dataset.pane || '')) return;
  const b = el.getBoundingClientRect();
  const y = Math.min(Math.max(gdragPt.y, b.top), b.bottom - 1);
  gridSelExtend(gridCellAt(el, gdragPt.x, y, f));
}

// The range {r0, c0, r1, c1} of the pane's selection in reading order, or null (none, another
// pane's, or a plain click).
export function gridSelRange(key) {
  if (!gsel || gsel.lost || (key !== undefined && gsel.o !== key)) return null;
  const { a, b } = gsel;
  if (a.r === b.r && a.c === b.c) return null;
  const fwd = a.r < b.r || (a.r === b.r && a.c < b.c);
  const [s, e] = fwd ? [a, b] : [b, a];
  return { r0: s.r, c0: s.c, r1: e.r, c1: e.c };
}
export const gridSelHas = (key) => gridSelRange(key) !== null;

// On the alternate screen rows have no lasting numbers: at release the selected rows' text is
// pinned, and each new frame moves the selection to where that text now stands.
export function gridSelPin(f) {
  const rg = gsel && gridSelRange(gsel.o);
  if (!rg || !f.alt) return;
  gsel.t = [];
  for (let r = rg.r0; r <= rg.r1; r++) gsel.t.push(f.l[r - f.b] ? rowText(f.l[r - f.b]).trimEnd() : '');
  gsel.lost = false;
}

// The smallest move k (by |k|) for which every non-empty pinned row equals the row k away and
// at least one does, or null.
export function gridSelShift(pinned, texts, r0) {
  if (!pinned.some((t) => t)) return null;
  for (let d = 0; d <= texts.length; d++) {
    for (const k of d ? [-d, d] : [0]) {
      const ok = pinned.every((t, i) => !t || texts[r0 + i + k] === t);
      if (ok) return k;
    }
  }
  return null;
}

export function gridSelTrack(key, f) {
  if (!gsel || !gsel.t || gsel.o !== key) return;
  if (!f.alt) return;
  const rg = gridSelRange(key) || { r0: Math.min(gsel.a.r, gsel.b.r) };
  const k = gridSelShift(gsel.t, f.l.map((l) => rowText(l).trimEnd()), rg.r0);
  gsel.lost = k === null;
  if (k) {
    gsel.a.r += k;
    gsel.b.r += k;
  }
}

// ---- Drawing ------------------------------------------------------------------------------

export const A_BOLD = 1;
export const A_FAINT = 2;
export const A_ITALIC = 4;
export const A_REVERSE = 32;
export const A_CONCEAL = 64;
export const A_STRIKE = 128;
export const U_STYLE = ['', 'solid', 'double', 'wavy', 'dotted', 'dashed'];

// Block glyphs painted rather than taken from a font: rectangles in percent of the cell (left,
// top, width, height), a fill strength for the shades, circles, and line segments from the
// centre (l, r, u, d) for the light box-drawing characters.
const R = (...r) => ({ r });
export const BLOCK = {
  '█': R([0, 0, 100, 100]), '▀': R([0, 0, 100, 50]), '▄': R([0, 50, 100, 50]), '▁': R([0, 87.5, 100, 12.5]),
  '▂': R([0, 75, 100, 25]), '▃': R([0, 62.5, 100, 37.5]), '▅': R([0, 37.5, 100, 62.5]), '▆': R([0, 25, 100, 75]),
  '▇': R([0, 12.5, 100, 87.5]), '▔': R([0, 0, 100, 12.5]), '▌': R([0, 0, 50, 100]), '▐': R([50, 0, 50, 100]),
  '▉': R([0, 0, 87.5, 100]), '▊': R([0, 0, 75, 100]), '▋': R([0, 0, 62.5, 100]), '▍': R([0, 0, 37.5, 100]),
  '▎': R([0, 0, 25, 100]), '▏': R([0, 0, 12.5, 100]), '▕': R([87.5, 0, 12.5, 100]),
  '░': { r: [[0, 0, 100, 100]], fill: 25 }, '▒': { r: [[0, 0, 100, 100]], fill: 50 }, '▓': { r: [[0, 0, 100, 100]], fill: 75 },
  '▖': R([0, 50, 50, 50]), '▗': R([50, 50, 50, 50]), '▘': R([0, 0, 50, 50]), '▝': R([50, 0, 50, 50]),
  '▙': R([0, 0, 50, 100], [0, 50, 100, 50]), '▚': R([0, 0, 50, 50], [50, 50, 50, 50]),
  '▛': R([0, 0, 100, 50], [0, 0, 50, 100]), '▜': R([0, 0, 100, 50], [50, 0, 50, 100]),
  '▞': R([50, 0, 50, 50], [0, 50, 50, 50]), '▟': R([50, 0, 50, 100], [0, 50, 100, 50]),
  '○': { circle: 'ring' }, '●': { circle: 'disc' }, '◉': { circle: 'ringdisc' }, '◎': { circle: 'rings' },
  '─': { ln: 'lr' }, '│': { ln: 'ud' }, '┌': { ln: 'rd' }, '╭': { ln: 'rd' }, '┐': { ln: 'ld' }, '╮': { ln: 'ld' },
  '└': { ln: 'ru' }, '╰': { ln: 'ru' }, '┘': { ln: 'lu' }, '╯': { ln: 'lu' }, '├': { ln: 'udr' }, '┤': { ln: 'udl' },
  '┬': { ln: 'lrd' }, '┴': { ln: 'lru' }, '┼': { ln: 'lrud' },
};

// A glyph may be stretched over a run of cells only when every rectangle spans the cell's whole
// width (or it is the horizontal line); the others must not be widened sideways.
for (const g of Object.values(BLOCK)) {
  g.ns = !(g.r ? g.r.every(([l, , w]) => l === 0 && w === 100) : g.ln === 'lr');
}

// Whether a neighbour's painted block covers a stretch [a, b] (percent) of its shared edge: of
// its left edge (side 'l') or of its top edge (side 't'). Only solid blocks cover.
function edgeCovered(nb, side, a, b) {
  if (!nb || !nb.r || nb.fill) return false;
  return nb.r.some(([l, t, w, h]) => (side === 'l' ? l === 0 && t <= a && t + h >= b : t === 0 && l <= a && l + w >= b));
}

// Which parts of a block grow one pixel over the box's right and bottom edges so no hairline
// shows between painted cells: `right` the block in the next cell, `below` the blocks under
// each of the box's cells. Answers {r, b}: for rectangles, per rectangle; for lines, whether
// the right and the lower segments continue into a neighbour.
export function blockGrow(g, right, below) {
  const nbs = below && below.length ? below : [undefined];
  if (g.r) {
    if (g.fill) return { r: g.r.map(() => false), b: g.r.map(() => false) };
    return {
      r: g.r.map(([, t, , h], i) => g.r[i][0] + g.r[i][2] >= 100 && edgeCovered(right, 'l', t, t + h)),
      b: g.r.map(([l, t, w, h]) => t + h >= 100 && nbs.every((nb) => edgeCovered(nb, 't', l, l + w))),
    };
  }
  if (g.ln) {
    return {
      r: g.ln.includes('r') && !!right && !!right.ln && right.ln.includes('l'),
      b: g.ln.includes('d') && nbs.every((nb) => !!nb && !!nb.ln && nb.ln.includes('u')),
    };
  }
  return { r: false, b: false };
}

const FG = 'var(--term-fg, #d8d8d8)';
const BG = 'var(--term-bg, #101010)';
const SELC = 'var(--term-sel, #3a5a8a)';

// The CSS of a block glyph in a box w × h pixels, in colour `col`. With `grow` (blockGrow's
// answer) the parts that continue into a neighbour reach one pixel past the box, whose caller
// makes it that much larger; positions are then in pixels of the cell box, not of the larger one.
export function blockCss(g, w, h, col, grow, cw = w) {
  const paint = (x, y, bw, bh, c = col) => `linear-gradient(${c},${c}) ${x} ${y} / ${bw} ${bh} no-repeat`;
  if (g.r) {
    const c = g.fill ? `color-mix(in srgb, ${col} ${g.fill}%, transparent)` : col;
    if (!grow) return g.r.map(([l, t, rw, rh]) => paint(l + '%', t + '%', rw + '%', rh + '%', c)).join(',');
    const px = (v) => +v.toFixed(3) + 'px';
    return g.r.map(([l, t, rw, rh], i) => paint(px(l * w / 100), px(t * h / 100),
      px(rw * w / 100 + (grow.r[i] ? 1 : 0)), px(rh * h / 100 + (grow.b[i] ? 1 : 0)), c)).join(',');
  }
  if (g.circle) {
    const r = 0.4 * Math.min(w, h);
    const s = Math.max(1, 0.13 * w);
    const stops = {
      disc: `${col} 0 ${r}px, transparent ${r}px`,
      ring: `transparent 0 ${r - s}px, ${col} ${r - s}px ${r}px, transparent ${r}px`,
      ringdisc: `${col} 0 ${r * 0.5}px, transparent ${r * 0.5}px ${r - s}px, ${col} ${r - s}px ${r}px, transparent ${r}px`,
      rings: `transparent 0 ${r * 0.5 - s}px, ${col} ${r * 0.5 - s}px ${r * 0.5}px, transparent ${r * 0.5}px ${r - s}px, ${col} ${r - s}px ${r}px, transparent ${r}px`,
    }[g.circle];
    return `radial-gradient(circle at 50% 50%, ${stops})`;
  }
  // Lines: a stroke of 13 percent of one cell's width (cw; a horizontal line stretched over a
  // run of cells spans the run whole).
  const s = Math.max(1, Math.round(0.13 * cw));
  const cx = Math.round((w - s) / 2);
  const cy = Math.round((h - s) / 2);
  const gr = grow && grow.r ? 1 : 0;
  const gb = grow && grow.b ? 1 : 0;
  const seg = {
    l: paint('0px', cy + 'px', cx + s + 'px', s + 'px'),
    r: paint(cx + 'px', cy + 'px', w - cx + gr + 'px', s + 'px'),
    u: paint(cx + 'px', '0px', s + 'px', cy + s + 'px'),
    d: paint(cx + 'px', cy + 'px', s + 'px', h - cy + gb + 'px'),
  };
  return Array.from(g.ln).map((d) => seg[d]).join(',');
}

// The style of a span (or part of one) of `cells` cells.
export function spanStyle(sp, cells, cw) {
  const rev = (sp.a | 0) & A_REVERSE;
  const fg = (rev ? sp.b : sp.f) || (rev ? BG : FG);
  const bg = (rev ? sp.f : sp.b) || (rev ? FG : '');
  const a = sp.a | 0;
  const st = { width: cells * cw + 'px', color: fg };
  if (bg) st.background = bg;
  if (a & A_BOLD) st.fontWeight = '700';
  if (a & A_FAINT) st.opacity = '0.6';
  if (a & A_ITALIC) st.fontStyle = 'italic';
  if (a & A_CONCEAL) st.color = 'transparent';
  const lines = [];
  if (sp.u) lines.push('underline');
  if (a & A_STRIKE) lines.push('line-through');
  if (lines.length) {
    st.textDecorationLine = lines.join(' ');
    if (sp.u) st.textDecorationStyle = U_STYLE[sp.u] || 'solid';
  }
  return st;
}

const GM = { key: '', cw: 0, kls: 0 };

function measure(el, text) {
  const s = document.createElement('span');
  s.style.cssText = 'position:absolute;visibility:hidden;white-space:pre;left:0;top:0';
  s.textContent = text;
  el.appendChild(s);
  const w = s.getBoundingClientRect().width;
  s.remove();
  return w;
}

// Cell width, wide-glyph letter spacing and row height; rows 0 when the area is unmeasurable.
export function gridMetrics(el) {
  const cs = getComputedStyle(el);
  const key = cs.fontFamily + '|' + cs.fontSize;
  let { cw, kls } = GM;
  if (GM.key !== key || !(GM.cw > 0)) {
    cw = measure(el, 'M'.repeat(40)) / 40;
    const ko = measure(el, '가'.repeat(40)) / 40;
    kls = Math.max(0, 2 * cw - ko);
    if (cw > 0) Object.assign(GM, { key, cw, kls });
  }
  const fs = parseFloat(cs.fontSize) || 0;
  let rh = parseFloat(cs.lineHeight);
  if (!Number.isFinite(rh)) rh = fs * (parseFloat(cs.getPropertyValue('--lh')) || 1.6);
  const h = el.clientHeight - (parseFloat(cs.paddingTop) || 0) - (parseFloat(cs.paddingBottom) || 0);
  const rows = h > 0 && rh > 0 ? Math.max(1, Math.floor(h / rh)) : 0;
  return { cw, kls, ch: rows ? h / rows : rh, rh, rows, h };
}

// The columns and rows the terminal area holds; sizes go to the server only when `known`.
export function gridFit(el) {
  const m = gridMetrics(el);
  const cs = getComputedStyle(el);
  const w = el.clientWidth - (parseFloat(cs.paddingLeft) || 0) - (parseFloat(cs.paddingRight) || 0);
  const fin = (v) => (Number.isFinite(v) ? v : 0);
  const cols = fin(m.cw > 0 ? Math.floor(w / m.cw) : 0);
  const rows = fin(m.rows || (m.ch > 0 ? Math.floor(m.h / m.ch) : 0));
  return { cols: Math.max(1, cols), rows: Math.max(1, rows), known: cols >= 1 && rows >= 1 };
}

// The program's own caret when the cursor is hidden: the last reverse-video span of one or two
// cells on the screen, as {y, x}, or null.
export function drawnCaret(f) {
  if (f.v) return null;
  for (let y = f.l.length - 1; y >= 0; y--) {
    const ss = f.l[y].s || [];
    let at = ss.reduce((n, sp) => n + (sp.w | 0), 0);
    for (let i = ss.length - 1; i >= 0; i--) {
      at -= ss[i].w | 0;
      if ((ss[i].a | 0) & A_REVERSE && (ss[i].w === 1 || ss[i].w === 2)) return { y, x: at, sp: ss[i] };
    }
  }
  return null;
}

// The painted blocks of a row by the cell they stand in (one-cell characters, not concealed).
function blockCols(line) {
  const out = [];
  for (const x of rowCells(line)) {
    if (x.w === 1 && BLOCK[x.t] && !((x.sp.a | 0) & A_CONCEAL)) out[x.c] = x.t;
  }
  return out;
}

const LAST = new WeakMap();

function box(cls, st, text) {
  const s = document.createElement('span');
  s.className = cls;
  s.style.display = 'inline-block';
  s.style.verticalAlign = 'top';
  Object.assign(s.style, st);
  if (text !== undefined) s.textContent = text;
  return s;
}

// Draws a frame into the terminal element (its pane key in data-pane). Answers false when
// nothing visible changed and the grid was left as it was.
export function drawGrid(el, f) {
  const m = gridMetrics(el);
  const pane = el.dataset.pane || '';
  gridSelFollow(el, f);
  const rg = gridSelRange(pane);
  const dk = [m.cw, m.ch, m.kls, rg ? [rg.r0, rg.c0, rg.r1, rg.c1].join(',') : ''].join('|');
  const last = LAST.get(el);
  if (last && last.f === f && last.k === dk && el.querySelector(':scope > .gwrap')) return false;
  const cols = f.c | 0;
  const fake = drawnCaret(f);
  const wrap = document.createElement('div');
  wrap.className = 'gwrap';
  wrap.style.position = 'relative';
  const rowEls = [];
  const blk = f.l.map(blockCols);
  f.l.forEach((line, y) => {
    const r = f.b + y;
    const row = document.createElement('div');
    row.className = 'grow';
    row.style.height = row.style.lineHeight = m.ch + 'px';
    row.style.whiteSpace = 'pre';
    if (line.w) row.dataset.w = '1';
    let from = Infinity;
    let to = -1;
    if (rg && r >= rg.r0 && r <= rg.r1) {
      from = r === rg.r0 ? rg.c0 : 0;
      to = r === rg.r1 ? rg.c1 : Infinity;
    }
    const toEnd = to >= cols && from < cols;
    if (toEnd) row.classList.add('selrow');
    let at = 0;
    for (const sp of line.s || []) {
      const w = Math.max(0, sp.w | 0);
      let chs = Array.from(sp.t || '');
      if (chs.length === 0 && w > 0) chs = Array(w).fill(' ');
      const per = chs.length ? w / chs.length : 0;
      const st = spanStyle(sp, 1, m.cw);
      const conceal = (sp.a | 0) & A_CONCEAL;
      let run = '';
      let runSel = false;
      let runCells = 0;
      const base = 'gsp' + (sp.d ? ' w' : '') + (fake && fake.sp === sp ? ' gfake' : '');
      const paint = (cls, cells, text, sel, extra) => {
        const s2 = { ...st, width: cells * m.cw + 'px' };
        if (sel) s2.background = SELC;
        else if (toEnd && !s2.background) s2.background = BG;
        if (sp.d) s2.letterSpacing = 'var(--kls)';
        Object.assign(s2, extra);
        row.appendChild(box(cls + (sel ? ' sel' : ''), s2, text));
      };
      const flush = () => {
        if (run) paint(base, runCells, run, runSel);
        run = '';
        runCells = 0;
      };
      const selAt = (i) => at + i * per + per > from && at + i * per < to;
      for (let i = 0; i < chs.length; i++) {
        const t = chs[i];
        const c = at + i * per;
        const sel = selAt(i);
        const g = !conceal && BLOCK[t];
        const cage = !g && !sp.d && t.codePointAt(0) > 0x7e;
        if (g || cage || sel !== runSel) flush();
        if (g) {
          // A run of the same block over the same block below is one box.
          let n = 1;
          const col = Math.round(c);
          const cellGrid = per === 1 && Number.isInteger(c);
          if (cellGrid && !g.ns) {
            while (i + n < chs.length && chs[i + n] === t && selAt(i + n) === sel && blk[y + 1]?.[col + n] === blk[y + 1]?.[col]) n++;
          }
          const grow = cellGrid ? blockGrow(g, BLOCK[blk[y][col + n]], Array.from({ length: n }, (_, j) => BLOCK[blk[y + 1]?.[col + j]])) : null;
          const gr = grow && (grow.r === true || (Array.isArray(grow.r) && grow.r.some(Boolean))) ? 1 : 0;
          const gb = grow && (grow.b === true || (Array.isArray(grow.b) && grow.b.some(Boolean))) ? 1 : 0;
          const bw = per * n * m.cw;
          let under = sel ? SELC : st.background || (toEnd ? BG : '');
          if (under && (gr || gb)) under = `linear-gradient(${under},${under}) 0 0 / ${bw}px ${m.ch}px no-repeat`;
          const size = gr || gb ? { width: bw + gr + 'px', marginRight: -gr + 'px', height: m.ch + gb + 'px', marginBottom: -gb + 'px' } : {};
          paint(base, per * n, '\u00a0', sel, {
            background: blockCss(g, bw, m.ch, st.color, gr || gb ? grow : null, per * m.cw) + (under ? ',' + under : ''),
            color: 'transparent', ...size,
          });
          i += n - 1;
        } else if (cage) {
          paint(base + ' cage', per, t, sel, { overflow: 'hidden', textAlign: 'center' });
        } else {
          run += t;
          runCells += per;
          runSel = sel;
        }
      }
      flush();
      at += w;
    }
    wrap.appendChild(row);
    rowEls.push(row);
  });
  const cx = fake ? fake.x : f.x;
  const cy = fake ? fake.y : f.y;
  const cur = box('gcur' + (f.v ? '' : ' ghid'), { position: 'absolute', left: cx * m.cw + 'px', top: cy * m.ch + 'px', width: m.cw + 'px', height: m.ch + 'px' });
  wrap.appendChild(cur);
  el.replaceChildren(wrap);
  el.style.setProperty('--kls', m.kls + 'px');
  if (rowEls[cy]) cur.style.top = rowEls[cy].offsetTop + 'px';
  LAST.set(el, { f, k: dk });
  return true;
}

// The cell under a viewport position: {r absolute row, c caret column, fc pressed cell}. Rows
// are found by their actual tops, not by dividing by the row height.
export function gridCellAt(el, x, y, f) {
  const wrap = el.querySelector(':scope > .gwrap');
  if (!wrap) return { r: f.b, c: 0, fc: 0 };
  const box0 = wrap.getBoundingClientRect();
  const rows = wrap.querySelectorAll(':scope > .grow');
  const yr = y - box0.top;
  let lo = 0;
  let hi = rows.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (rows[mid].offsetTop <= yr) lo = mid;
    else hi = mid - 1;
  }
  const cw = gridMetrics(el).cw || 1;
  const xr = x - box0.left;
  return { r: f.b + Math.max(0, lo), c: Math.max(0, Math.round(xr / cw)), fc: Math.max(0, Math.floor(xr / cw)) };
}

// ---- Scrolling ----------------------------------------------------------------------------

// At the bottom: within 2 pixels of the end.
export const gridAtBottom = (el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 2;
export function gridToBottom(el) {
  el.scrollTop = el.scrollHeight;
}
// Near the top: within two client heights of it.
export const gridNearTop = (el) => el.scrollTop <= 2 * el.clientHeight;
// A page up (direction < 0) or down: the client height less one row, at least one row, so one
// row of the previous page stays in view.
export function gridPage(el, dir) {
  const ch = gridMetrics(el).ch || 1;
  const by = Math.max(ch, el.clientHeight - ch);
  el.scrollTop += dir < 0 ? -by : by;
}
