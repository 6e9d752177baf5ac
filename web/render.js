// The page's drawing: lists are reconciled by key, not rebuilt, so that focus, selection and
// scroll positions survive the many redraws a page makes.

// What reconciling the keys of a list does: for each new item the index of the old child it
// reuses (-1: made anew), and the old indexes left over. A key seen twice reuses its child once;
// the second item is made anew, so one element never stands in two places.
export function diffKeys(oldKeys, newKeys) {
  const at = new Map();
  oldKeys.forEach((k, i) => {
    if (!at.has(k)) at.set(k, i);
  });
  const used = new Set();
  const from = newKeys.map((k) => {
    const i = at.get(k);
    if (i === undefined || used.has(i)) return -1;
    used.add(i);
    return i;
  });
  const removed = [];
  oldKeys.forEach((k, i) => {
    if (!used.has(i)) removed.push(i);
  });
  return { from, removed };
}

// Makes `to`'s content and attributes `from`'s, in place where the shapes agree.
export function morph(from, to) {
  if (from.nodeType !== to.nodeType || from.nodeName !== to.nodeName) {
    from.replaceWith(to);
    return to;
  }
  if (from.nodeType === 3 || from.nodeType === 8) {
    if (from.data !== to.data) from.data = to.data;
    return from;
  }
  if (from.nodeType !== 1) return from;
  // Attributes added, changed and removed.
  for (const a of Array.from(to.attributes)) {
    if (from.getAttribute(a.name) !== a.value) from.setAttribute(a.name, a.value);
  }
  for (const a of Array.from(from.attributes)) {
    if (!to.hasAttribute(a.name)) from.removeAttribute(a.name);
  }
  // An input keeps the person's text while it has the focus.
  if (from.nodeName === 'INPUT' || from.nodeName === 'TEXTAREA') {
    const doc = from.ownerDocument;
    if (!(doc && doc.activeElement === from)) {
      const v = to.getAttribute('value') || '';
      if (from.value !== v) from.value = v;
    }
    return from;
  }
  const a = from.childNodes;
  const b = to.childNodes;
  let same = a.length === b.length;
  for (let i = 0; same && i < a.length; i++) {
    same = a[i].nodeType === b[i].nodeType && a[i].nodeName === b[i].nodeName;
  }
  if (!same) {
    from.replaceChildren(...Array.from(b));
    return from;
  }
  const kids = Array.from(b);
  for (let i = 0; i < kids.length; i++) morph(a[i], kids[i]);
  return from;
}

// The new indexes whose children need not move: the longest run of reused children already in
// order (a longest increasing subsequence of their old indexes). Everything else is moved
// around them, so a focused child usually stays where it is.
export function stableSet(from) {
  const tails = [];  // indexes into `from` ending the best run of each length
  const prev = new Array(from.length).fill(-1);
  for (let i = 0; i < from.length; i++) {
    if (from[i] < 0) continue;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (from[tails[mid]] < from[i]) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) prev[i] = tails[lo - 1];
    tails[lo] = i;
  }
  const stay = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = prev[i]) stay.add(i);
  return stay;
}

// The markup each drawn child was made from: a child whose markup is unchanged is left alone,
// so a redraw after one change parses and morphs only what changed.
const MADE_FROM = new WeakMap();

// Draws `items` into `box`: each item's markup (one element) is made by htmlOf, and the child of
// the same key (data-k) is morphed into it when the markup changed; new children are made, the
// others moved around the ones already in order, leftovers removed. A focused element that had
// to move gets its focus back.
export function list(box, items, keyOf, htmlOf) {
  const doc = box.ownerDocument;
  const old = Array.from(box.children);
  const oldKeys = old.map((el) => el.getAttribute('data-k'));
  const keys = items.map((it, i) => String(keyOf(it, i)));
  const htmls = items.map(htmlOf);
  const { from, removed } = diffKeys(oldKeys, keys);
  for (const i of removed) old[i].remove();
  // Parse, in one go, the markup of the children that are new or changed.
  const need = [];
  for (let i = 0; i < items.length; i++) {
    const o = from[i] >= 0 ? old[from[i]] : null;
    if (!o || MADE_FROM.get(o) !== htmls[i]) need.push(i);
  }
  const fresh = new Map();
  if (need.length) {
    const tpl = doc.createElement('template');
    tpl.innerHTML = need.map((i) => htmls[i]).join('');
    const made = Array.from(tpl.content.children);
    need.forEach((i, j) => {
      if (made[j]) fresh.set(i, made[j]);
    });
  }
  const focused = doc.activeElement;
  const els = [];
  const kept = from.slice();
  for (let i = 0; i < items.length; i++) {
    const o = from[i] >= 0 ? old[from[i]] : null;
    const f = fresh.get(i);
    let el;
    if (!f) {
      if (!o) break;
      el = o;
    } else {
      f.setAttribute('data-k', keys[i]);
      if (o && o.nodeName === f.nodeName) {
        el = morph(o, f);
      } else {
        if (o) o.remove();
        kept[i] = -1;
        el = f;
      }
      MADE_FROM.set(el, htmls[i]);
    }
    els.push(el);
  }
  const stay = stableSet(kept.slice(0, els.length));
  let anchor = null;
  for (let i = els.length - 1; i >= 0; i--) {
    const el = els[i];
    if (!stay.has(i) && (el.parentNode !== box || el.nextSibling !== anchor)) box.insertBefore(el, anchor);
    anchor = el;
  }
  if (focused && focused !== doc.activeElement && box.contains(focused) && focused.focus) focused.focus();
  return box;
}
