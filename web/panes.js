// The sessions view's pane trees and the terminal's key routing, as pure functions over plain
// data. A tree is a leaf {dev, sid} or a branch {dir: 'h' | 'v', kids, frac}; a pane key (and
// a session tab's key) is the device id, ':' and the session id.

export const paneKey = (p) => p.dev + ':' + p.sid;

export function leafOfKey(key) {
  const i = key.indexOf(':');
  return { dev: key.slice(0, i), sid: key.slice(i + 1) };
}

const isLeaf = (n) => !n.kids;

export function leaves(tree) {
  if (!tree) return [];
  if (isLeaf(tree)) return [tree];
  return tree.kids.flatMap(leaves);
}

// The tree of a tab: its stored tree, or a single leaf made from the key.
export const tabTree = (PANES, tab) => PANES[tab] || leafOfKey(tab);

// The weights of a branch: its own when there is one positive number per kid, else equal.
export function fracOf(b) {
  const f = b.frac;
  if (Array.isArray(f) && f.length === b.kids.length && f.every((x) => Number.isFinite(x) && x > 0)) return f;
  return b.kids.map(() => 1);
}

// The active leaf's key: the stored one when it is a leaf of the tab, else the first leaf.
export function activePane(PANES, PANEACT, tab) {
  const ls = leaves(tabTree(PANES, tab)).map(paneKey);
  return ls.includes(PANEACT[tab]) ? PANEACT[tab] : ls[0] || '';
}

// Splits the pane `at` and puts `leaf` after it. Inside a branch of the same direction the new
// leaf joins that branch (weights reset to equal), so repeated splits give one row of panes.
export function paneSplit(tree, at, leaf, dir) {
  const put = (n) => {
    if (isLeaf(n)) return paneKey(n) === at ? { dir, kids: [n, leaf] } : n;
    const i = n.kids.findIndex((k) => isLeaf(k) && paneKey(k) === at);
    if (i >= 0 && n.dir === dir) {
      const kids = n.kids.slice();
      kids.splice(i + 1, 0, leaf);
      return { dir: n.dir, kids };
    }
    return { ...n, kids: n.kids.map(put) };
  };
  return put(tree);
}

// The tree without the pane `at`: a branch left with one kid becomes that kid, one left with
// none vanishes (null), the other kids keep their weights.
export function paneWithout(tree, at) {
  if (!tree) return null;
  if (isLeaf(tree)) return paneKey(tree) === at ? null : tree;
  const f = fracOf(tree);
  const kids = [];
  const frac = [];
  tree.kids.forEach((k, i) => {
    const n = paneWithout(k, at);
    if (n) {
      kids.push(n);
      frac.push(f[i]);
    }
  });
  if (kids.length === 0) return null;
  if (kids.length === 1) return kids[0];
  const out = { dir: tree.dir, kids };
  if (tree.frac) out.frac = frac;
  return out;
}

// Session tabs follow their first pane when none of their leaves carries the tab's key, unless
// another tab already has that key. Answers the new {TABS, PANES, PANEACT, tab}.
export function tabRekeyAll(s) {
  const TABS = s.TABS.slice();
  const PANES = { ...s.PANES };
  const PANEACT = { ...s.PANEACT };
  let tab = s.tab;
  TABS.forEach((k, i) => {
    if (k.endsWith(':@rd')) return;
    const ls = leaves(tabTree(PANES, k)).map(paneKey);
    if (ls.length === 0 || ls.includes(k)) return;
    const nk = ls[0];
    if (TABS.includes(nk)) return;
    TABS[i] = nk;
    if (PANES[k]) PANES[nk] = PANES[k];
    delete PANES[k];
    if (k in PANEACT) PANEACT[nk] = PANEACT[k];
    delete PANEACT[k];
    if (tab === k) tab = nk;
  });
  return { TABS, PANES, PANEACT, tab };
}

// A session leaves every tab; tabs left empty close.
export function paneDropSid(s, dev, sid) {
  const key = dev + ':' + sid;
  const TABS = [];
  const PANES = { ...s.PANES };
  const PANEACT = { ...s.PANEACT };
  let tab = s.tab;
  for (const k of s.TABS) {
    if (k.endsWith(':@rd')) {
      TABS.push(k);
      continue;
    }
    const t = paneWithout(tabTree(PANES, k), key);
    if (!t) {
      delete PANES[k];
      delete PANEACT[k];
      if (tab === k) tab = '';
      continue;
    }
    TABS.push(k);
    if (PANES[k] || !isLeaf(t)) PANES[k] = t;
  }
  if (!TABS.includes(tab)) {
    const at = s.TABS.indexOf(s.tab);
    tab = '';
    for (let i = Math.min(at, s.TABS.length - 1); i >= 0 && !tab; i--) if (TABS.includes(s.TABS[i])) tab = s.TABS[i];
    if (!tab) tab = TABS[0] || '';
  }
  return tabRekeyAll({ TABS, PANES, PANEACT, tab });
}

// A pane's address: "[2]" for a tab with one pane, "[2:3]" for the third pane of the second.
export function paneAddr(PANES, TABS, key) {
  for (let t = 0; t < TABS.length; t++) {
    const ls = leaves(tabTree(PANES, TABS[t])).map(paneKey);
    const p = ls.indexOf(key);
    if (p < 0) continue;
    return ls.length === 1 ? '[' + (t + 1) + ']' : '[' + (t + 1) + ':' + (p + 1) + ']';
  }
  return '';
}

// Alt+arrow: the pane on that side of the active one, chosen on screen. Candidates lie wholly on
// that side (1 px of tolerance) and overlap the active pane on the other axis; the nearest
// facing edge wins. `rects` maps pane keys to {x, y, w, h}.
export function paneNeighbour(rects, act, dir) {
  const a = rects[act];
  if (!a) return '';
  let best = '';
  let bestD = Infinity;
  for (const [k, r] of Object.entries(rects)) {
    if (k === act) continue;
    const overV = r.y < a.y + a.h && a.y < r.y + r.h;
    const overH = r.x < a.x + a.w && a.x < r.x + r.w;
    const d = {
      Left: overV && r.x + r.w <= a.x + 1 ? a.x - (r.x + r.w) : Infinity,
      Right: overV && r.x >= a.x + a.w - 1 ? r.x - (a.x + a.w) : Infinity,
      Up: overH && r.y + r.h <= a.y + 1 ? a.y - (r.y + r.h) : Infinity,
      Down: overH && r.y >= a.y + a.h - 1 ? r.y - (a.y + a.h) : Infinity,
    }[dir];
    if (d < bestD) {
      bestD = d;
      best = k;
    }
  }
  return best;
}

// Moving the border between kids i and i + 1 of a branch by d pixels: their weights are
// rescaled so that their sizes change by +d and -d with the same sum, each keeping `min`
// pixels. Answers the new weights, or null when the two are too small to move.
export function paneResize(frac, i, pxA, pxB, d, min) {
  const total = pxA + pxB;
  if (total < 2 * min) return null;
  const a = Math.min(total - min, Math.max(min, pxA + d));
  const sum = frac[i] + frac[i + 1];
  const out = frac.slice();
  out[i] = (sum * a) / total;
  out[i + 1] = sum - out[i];
  return out;
}

// The split keys by physical code, or by character when no code is given.
export function splitDir(e) {
  if (!(e.ctrlKey && e.shiftKey && !e.altKey)) return '';
  if (e.code) return e.code === 'Equal' || e.code === 'NumpadAdd' ? 'h' : e.code === 'Minus' || e.code === 'NumpadSubtract' ? 'v' : '';
  return e.key === '=' || e.key === '+' ? 'h' : e.key === '-' || e.key === '_' ? 'v' : '';
}

// ---- Keys in the terminal -----------------------------------------------------------------

const LONE = new Set(['Shift', 'Control', 'Alt', 'Meta', 'CapsLock', 'ContextMenu', 'Dead', 'Process', 'OS']);

// What a key does while the terminal has the keyboard, after the page-wide shortcuts have had
// it. `c`: full (a full-screen program runs), sel (a selection exists), big (the big board
// takes PageUp/PageDown). Answers {act} with act one of: ime (left to the input method or the
// browser), help, copy, swallow, paste (left to the paste event), pan, page (scroll locally),
// big, send (with the sess.keypress record in `key`).
export function termKey(e, c = {}) {
  if (e.isComposing || e.key === 'Process' || e.keyCode === 229) return { act: 'ime' };
  if (e.metaKey || LONE.has(e.key)) return { act: 'ime' };
  const mods = (e.ctrlKey ? 1 : 0) + (e.altKey ? 2 : 0) + (e.shiftKey ? 4 : 0);
  const send = (k) => ({ act: 'send', key: { k, c: !!e.ctrlKey, a: !!e.altKey, s: !!e.shiftKey } });
  if (e.key === 'F1') {
    if (mods === 0) return { act: 'help' };
    if (mods === 4) return { act: 'send', key: { k: 'F1', c: false, a: false, s: false } };
  }
  const isC = e.code === 'KeyC' || (!e.code && (e.key === 'c' || e.key === 'C'));
  if (e.ctrlKey && !e.altKey && isC && (e.shiftKey || c.full)) return { act: c.sel ? 'copy' : 'swallow' };
  if (e.ctrlKey && e.shiftKey && e.key !== 'Tab') return { act: 'swallow' };
  const isV = e.code === 'KeyV' || (!e.code && (e.key === 'v' || e.key === 'V'));
  if (e.ctrlKey && !e.altKey && !e.shiftKey && isV) return { act: 'paste' };
  if ((e.key === 'PageUp' || e.key === 'PageDown') && !e.ctrlKey && !e.altKey) {
    const up = e.key === 'PageUp';
    if (e.shiftKey) return { act: c.full ? 'pan' : 'page', up };
    if (c.big) return { act: 'big', up };
  }
  return send(e.key);
}
