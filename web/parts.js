// Page parts every page of the app window shares: escaping, number, size and time texts, the
// registry of open popups, context menus and where they stand, the question box and the items of
// a device picker. Pure functions first; the ones that build elements touch the document only
// when they are called, so that node's test runner can load this module.

// Text for markup: "&", "<" and ">" escaped; null and undefined give empty text.
export function E(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// An attribute value: as E, and its double quotes too (the markup quotes attributes with ").
export function A(v) {
  return E(v).replace(/"/g, '&quot;');
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// Bytes in binary steps: a whole number for bytes and from 100 up, else one decimal.
export function human(bytes) {
  let v = Number(bytes) || 0;
  let u = 0;
  while (Math.abs(v) >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const text = u === 0 || Math.abs(v) >= 100 ? String(Math.round(v)) : v.toFixed(1);
  return text + ' ' + UNITS[u];
}

const KiB = 1024;
const MiB = KiB * 1024;
const GiB = MiB * 1024;
const TiB = GiB * 1024;

// A volume size in few letters: 1.0T, 380G, 512M.
export function szUnit(bytes) {
  const b = Number(bytes) || 0;
  if (b >= TiB) return (b / TiB).toFixed(1) + 'T';
  if (b >= GiB) return Math.floor(b / GiB) + 'G';
  return Math.floor(b / MiB) + 'M';
}

// Free and total of a volume, "380G/1.0T"; empty when the total is unknown.
export function szOf(free, total) {
  if (!total) return '';
  return szUnit(free) + '/' + szUnit(total);
}

// A transfer's amount: MiB with one decimal from 1 MiB up, else whole KiB.
export function kfmt(bytes) {
  const b = Number(bytes) || 0;
  if (b >= MiB) return (b / MiB).toFixed(1) + ' M';
  return Math.floor(b / KiB) + ' k';
}

// How long ago a time (ms since 1970) was, as of now.
export function ago(at, now = Date.now()) {
  const s = Math.max(0, (now - at) / 1000);
  if (s < 60) return '방금';
  if (s < 3600) return Math.floor(s / 60) + '분';
  if (s < 86400) return Math.floor(s / 3600) + '시간';
  return Math.floor(s / 86400) + '일';
}

const two = (n) => String(n).padStart(2, '0');

// Seconds since 1970 as local "YYYY-MM-DD hh:mm"; empty for 0.
export function dateText(sec) {
  if (!sec) return '';
  const d = new Date(sec * 1000);
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
         `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Counts and sizes in lists: thousands separated by commas.
export function num(n) {
  const v = Math.trunc(Number(n) || 0);
  const s = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return v < 0 ? '-' + s : s;
}

// ---- Popups -------------------------------------------------------------------------------

// One entry per open popup: a test that tells whether it is still open.
export const POPUPS = [];

export function popupOpen() {
  return POPUPS.some((p) => p.isOpen());
}

// Registers a popup. While it is open, Escape or a right click closes it and goes no further.
// Answers the function that unregisters it.
export function popupExit(isOpen, close, doc = globalThis.document) {
  const entry = { isOpen };
  POPUPS.push(entry);
  const onKey = (e) => {
    if (e.key !== 'Escape' || !isOpen()) return;
    e.preventDefault();
    e.stopPropagation();
    close();
  };
  const onContext = (e) => {
    if (!isOpen()) return;
    e.preventDefault();
    e.stopPropagation();
    close();
  };
  doc.addEventListener('keydown', onKey, true);
  doc.addEventListener('contextmenu', onContext, true);
  return () => {
    const i = POPUPS.indexOf(entry);
    if (i >= 0) POPUPS.splice(i, 1);
    doc.removeEventListener('keydown', onKey, true);
    doc.removeEventListener('contextmenu', onContext, true);
  };
}

// ---- Menus --------------------------------------------------------------------------------

const MARGIN = 6;

// Where a menu of w×h opened at (x, y) stands in a window of W×H: its left, top and, when it
// must scroll, a maximum height. An anchored menu (hung under a button) that would cross the
// right edge aligns to the right margin instead of moving left of the point.
export function menuPlace(x, y, w, h, W, H, anchor = false) {
  let left = x;
  if (x + w > W - MARGIN) left = anchor ? W - MARGIN - w : x - w;
  left = Math.max(MARGIN, left);
  let top = y;
  let maxHeight = null;
  if (y + h > H - MARGIN) {
    if (y - h >= MARGIN) top = y - h;
    else if (h <= H - 2 * MARGIN) top = H - MARGIN - h;
    else {
      top = MARGIN;
      maxHeight = H - 2 * MARGIN;
    }
  }
  return { left, top, maxHeight };
}

const svg = (body) =>
  `<svg class="micon" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" ` +
  `stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;

// Line drawings in the current colour, one per menu action.
export const MENU_ICON = {
  connect: svg('<path d="M2 7h7M6.5 4.5 9 7l-2.5 2.5"/><path d="M11.5 2.5v9"/>'),
  drop: svg('<path d="M3 3l8 8M11 3l-8 8"/>'),
  cancel: svg('<circle cx="7" cy="7" r="5"/><path d="M3.5 10.5l7-7"/>'),
  rename: svg('<path d="M2.5 11.5l1-3 6-6 2 2-6 6z"/><path d="M8.5 3.5l2 2"/>'),
  attach: svg('<rect x="1.5" y="3" width="11" height="8" rx="1"/><path d="M1.5 5.5h11"/>'),
  end: svg('<rect x="3" y="3" width="8" height="8" rx="1"/>'),
  open: svg('<path d="M1.5 4V11.5h11v-6h-6L5 4z"/>'),
  copy: svg('<rect x="4.5" y="4.5" width="7" height="7" rx="1"/><path d="M2.5 9.5v-7h7"/>'),
  cut: svg('<circle cx="4" cy="10.5" r="1.8"/><circle cx="10" cy="10.5" r="1.8"/><path d="M5.2 9.2 10.5 2M8.8 9.2 3.5 2"/>'),
  paste: svg('<rect x="3" y="2.5" width="8" height="10" rx="1"/><path d="M5.5 2.5v-1h3v1"/>'),
  delete: svg('<path d="M2.5 4h9M5.5 4V2.5h3V4M3.5 4l.7 8h5.6l.7-8"/>'),
  mkdir: svg('<path d="M1.5 4V11.5h11v-6h-6L5 4z"/><path d="M9.5 7v3M8 8.5h3"/>'),
  pin: svg('<path d="M7 1.5v7M4.5 6 7 8.5 9.5 6"/><path d="M2.5 12h9"/>'),
  unpin: svg('<path d="M7 8.5v-7M4.5 4 7 1.5 9.5 4"/><path d="M2.5 12h9"/>'),
  restore: svg('<path d="M3 5a4.5 4.5 0 1 1-.5 3"/><path d="M3 2v3h3"/>'),
  diag: svg('<path d="M1.5 7h2.5l1.5-4 3 8 1.5-4h2.5"/>'),
};

let MENU = null;  // the one open menu: {el, done}

export function closeMenu() {
  if (!MENU) return;
  const m = MENU;
  MENU = null;
  m.done();
  m.el.remove();
}

export function menuOpen() {
  return MENU !== null;
}

// Opens a context menu at the point {x, y} with the items ("-" a separator; else label or
// html, icon, key, off, run, id). Options: cls, keys (keyboard use), cur (starting row),
// anchor (hung under a button).
export function openMenu(pt, items, opt = {}) {
  closeMenu();
  const doc = document;
  const el = doc.createElement('div');
  el.className = 'menu' + (opt.cls ? ' ' + opt.cls : '');
  const icons = items.some((it) => it !== '-' && it.icon);
  const rows = [];
  let html = '';
  items.forEach((it) => {
    if (it === '-') {
      html += '<div class="msep"></div>';
      return;
    }
    const n = rows.length;
    rows.push(it);
    html += `<div class="mi${it.off ? ' off' : ''}" data-i="${n}"${it.id ? ` id="${A(it.id)}"` : ''}>` +
            (icons ? `<span class="mic">${it.icon && MENU_ICON[it.icon] ? MENU_ICON[it.icon] : ''}</span>` : '') +
            `<span class="ml">${it.html !== undefined ? it.html : E(it.label)}</span>` +
            `<span class="mk">${E(it.key || '')}</span></div>`;
  });
  el.innerHTML = html;
  doc.body.appendChild(el);
  const W = doc.documentElement.clientWidth;
  const H = doc.documentElement.clientHeight;
  const r = el.getBoundingClientRect();
  const p = menuPlace(pt.x, pt.y, r.width, r.height, W, H, !!opt.anchor);
  el.style.left = p.left + 'px';
  el.style.top = p.top + 'px';
  if (p.maxHeight !== null) el.style.maxHeight = p.maxHeight + 'px';

  const rowEls = Array.from(el.querySelectorAll('.mi'));
  let cur = opt.keys ? Math.max(0, Math.min(rows.length - 1, opt.cur || 0)) : -1;
  const light = () => {
    rowEls.forEach((r2, i) => r2.classList.toggle('hi', i === cur));
    if (cur >= 0 && rowEls[cur] && rowEls[cur].scrollIntoView) rowEls[cur].scrollIntoView({ block: 'nearest' });
  };
  light();
  const runRow = (i) => {
    const it = rows[i];
    if (!it || it.off) return;
    closeMenu();
    if (it.run) it.run();
  };
  el.addEventListener('click', (e) => {
    const row = e.target.closest('.mi');
    if (!row) return;
    e.stopPropagation();
    runRow(Number(row.dataset.i));
  });
  // A press outside closes the menu on its click; the click itself acts on nothing else.
  let closing = false;
  const outsideDown = (e) => {
    if (el.contains(e.target)) return;
    e.stopPropagation();
    e.preventDefault();
    closing = true;
  };
  const outsideClick = (e) => {
    if (el.contains(e.target)) return;
    e.stopPropagation();
    e.preventDefault();
    if (closing || e.type !== 'click') closeMenu();
  };
  const onKey = (e) => {
    if (!opt.keys) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      const n = rows.length;
      if (n) cur = (cur + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
      light();
    } else if (e.key === 'Enter') {
      runRow(cur);
    } else {
      return;
    }
    e.preventDefault();
    e.stopPropagation();
  };
  doc.addEventListener('mousedown', outsideDown, true);
  doc.addEventListener('click', outsideClick, true);
  doc.addEventListener('dblclick', outsideClick, true);
  doc.addEventListener('keydown', onKey, true);
  const unregister = popupExit(() => MENU !== null && MENU.el === el, closeMenu, doc);
  MENU = {
    el,
    done: () => {
      unregister();
      doc.removeEventListener('mousedown', outsideDown, true);
      doc.removeEventListener('click', outsideClick, true);
      doc.removeEventListener('dblclick', outsideClick, true);
      doc.removeEventListener('keydown', onKey, true);
    },
  };
  return el;
}

// ---- Question box -------------------------------------------------------------------------

let ASKING = 0;

export function askOpen() {
  return ASKING > 0;
}

// A question in a box over a dimmed page. Answers null when cancelled; on confirm the input's
// text (empty text without an input); with custom buttons the chosen button's v.
// Options: title, lines, input {value, tag}, btns [{label, v, primary}] or ok, safe.
export function askBox(o) {
  return new Promise((resolve) => {
    const doc = document;
    const layer = doc.createElement('div');
    layer.className = 'dim';
    const box = doc.createElement('div');
    const btns = o.btns || null;
    box.className = 'ask' + (btns && btns.length > 3 ? ' wide' : '');
    let html = `<div class="asktitle">${E(o.title || '')}</div>`;
    for (const l of o.lines || []) if (l) html += `<div class="askline">${E(l)}</div>`;
    if (o.input) {
      html += '<div class="askin">' + (o.input.tag ? `<span class="asktag">${E(o.input.tag)}</span>` : '') +
              `<input type="text" value="${A(o.input.value || '')}" spellcheck="false"></div>`;
    }
    html += '<div class="askbtns">';
    if (btns) {
      btns.forEach((b, i) => {
        html += `<button type="button" data-b="${i}"${b.primary ? ' class="primary"' : ''}>${E(b.label)}</button>`;
      });
    } else {
      html += '<button type="button" data-b="cancel">취소</button>' +
              `<button type="button" data-b="ok" class="primary">${E(o.ok || '확인')}</button>`;
    }
    html += '</div>';
    box.innerHTML = html;
    layer.appendChild(box);
    doc.body.appendChild(layer);
    ASKING++;

    const input = box.querySelector('input');
    const buttons = Array.from(box.querySelectorAll('button'));
    let answered = false;
    const end = (v) => {
      if (answered) return;
      answered = true;
      ASKING--;
      unregister();
      layer.remove();
      resolve(v);
    };
    const press = (b) => {
      const which = b.dataset.b;
      if (which === 'cancel') end(null);
      else if (which === 'ok') end(input ? input.value : '');
      else end(btns[Number(which)].v);
    };
    const unregister = popupExit(() => !answered, () => end(null), doc);
    buttons.forEach((b) => b.addEventListener('click', (e) => {
      e.stopPropagation();
      press(b);
    }));
    layer.addEventListener('mousedown', (e) => {
      if (e.target === layer) end(null);
    });
    box.addEventListener('keydown', (e) => {
      e.stopPropagation();
      const focusables = (input ? [input] : []).concat(buttons);
      const at = focusables.indexOf(doc.activeElement);
      if (e.key === 'Escape') {
        e.preventDefault();
        end(null);
      } else if (e.key === 'Tab') {
        e.preventDefault();
        const n = focusables.length;
        focusables[(at + (e.shiftKey ? n - 1 : 1) + n) % n].focus();
      } else if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && buttons.includes(doc.activeElement)) {
        e.preventDefault();
        const i = buttons.indexOf(doc.activeElement);
        buttons[Math.max(0, Math.min(buttons.length - 1, i + (e.key === 'ArrowLeft' ? -1 : 1)))].focus();
      } else if (e.key === 'Enter') {
        if (e.isComposing) return;
        e.preventDefault();
        if (buttons.includes(doc.activeElement)) press(doc.activeElement);
        else if (btns) end(null);
        else end(input ? input.value : '');
      }
    });
    // Keys inside the box never reach the page.
    box.addEventListener('keyup', (e) => e.stopPropagation());
    if (input) {
      input.focus();
      input.select();
    } else if (o.safe && !btns) {
      buttons[0].focus();
    } else {
      const primary = buttons.find((b) => b.classList.contains('primary'));
      (primary || buttons[0]).focus();
    }
  });
}

// ---- Device picker ------------------------------------------------------------------------

// Menu items for a device picker: one per device that offers files, the current one in bold,
// its words at the right; an offline remote device is disabled. `dot` and `info` draw a
// device's status dot and words.
export function devPickItems(curId, act, devices, dot, info) {
  return devices.filter((d) => d.can && d.can.files).map((d) => ({
    html: `${dot(d)}<span class="${d.id === curId ? 'cur' : ''}">${E(d.name)}</span>`,
    key: info(d),
    off: !d.local && !d.online,
    run: () => act(d.id),
  }));
}
