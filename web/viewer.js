// The file manager's built-in viewer: pictures, plain text and Markdown of this PC or of another
// device, read through the app window (fs.view) and drawn here; stepping through the pane's
// files, zooming pictures, following Markdown links with a way back, and the address view of the
// web kind. Markdown from any device is rendered with raw HTML shown as text, and the result is
// cleaned before it reaches the page, so a hostile file shows words and runs nothing.

// The kinds the app window reads for the viewer, and their ceilings; both must stay equal to the
// app window's own table.
export const VIEWER_KINDS = {
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg'],
  text: ['txt', 'md', 'json', 'csv', 'log', 'ini', 'yml', 'yaml', 'go', 'js', 'css', 'htm', 'html'],
};
export const VIEW_MAX = { image: 25165824, text: 2097152 };

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 8;
const ZOOM_IN = 1.25;
const ZOOM_OUT = 0.8;
const TOAST_MS = 2600;
const BREAK_MARKS = /[\u26A0\u2605\u2705\u2B1C\u25B6]/u;

// --- Pure helpers -------------------------------------------------------------------------------

export function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

// The last element of a path of any device ("\" or "/").
export function baseName(path) {
  const p = String(path);
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  return i < 0 ? p : p.slice(i + 1);
}

// "image", "text" or null for a file name (its extension after the last ".", any case).
export function viewerKindOf(name) {
  const last = baseName(name);
  const dot = last.lastIndexOf('.');
  if (dot < 0) return null;
  const ext = last.slice(dot + 1).toLowerCase();
  for (const kind of ['image', 'text']) {
    if (VIEWER_KINDS[kind].includes(ext)) return kind;
  }
  return null;
}

// Whether Enter opens the row in the viewer: a viewer kind within its ceiling.
export function viewerTakes(name, size) {
  const kind = viewerKindOf(name);
  return kind !== null && Number(size) <= VIEW_MAX[kind];
}

export function isMarkdown(name) {
  return /\.md$/i.test(String(name));
}

// Whether a link names an address with a scheme ("https:", "mailto:", "javascript:", "C:"...).
export function hasScheme(link) {
  return /^[a-z][a-z0-9+.-]*:/i.test(String(link));
}

// A Markdown link resolved against the folder of the current file, in that device's form.
export function mdResolve(current, link) {
  const cur = String(current);
  const sep = cur.includes('\\') && !cur.includes('/') ? '\\' : '/';
  let target = String(link);
  const hash = target.indexOf('#');
  if (hash >= 0) target = target.slice(0, hash);
  try {
    target = decodeURIComponent(target);
  } catch (e) {
    // A link with a stray "%" is taken as written.
  }
  const parts = cur.split(/[\\/]/);
  parts.pop();
  for (const el of target.split(/[\\/]/)) {
    if (el === '' || el === '.') continue;
    if (el === '..') {
      if (parts.length > 1) parts.pop();
      continue;
    }
    parts.push(el);
  }
  return parts.join(sep);
}

// The zoom after one step, kept between 1 (the fitted width) and 8 times it.
export function zoomBy(zoom, factor) {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom * factor));
}

// Where the scroll goes so that the point at (px, py) of the box stays under the cursor.
export function zoomScroll(scroll, point, from, to) {
  return (scroll + point) * (to / from) - point;
}

// The viewable files of a pane's entries, in its shown order.
export function viewables(entries) {
  return (entries || []).filter((e) => !e.dir && viewerKindOf(e.name) !== null);
}

// The file after (dir 1) or before (dir -1) the named one, or null at the ends.
export function stepFrom(entries, name, dir) {
  const list = viewables(entries);
  const i = list.findIndex((e) => e.name === name);
  if (i < 0) return null;
  const j = i + dir;
  return j >= 0 && j < list.length ? list[j] : null;
}

// The path of a name in a pane's folder, in the folder's form.
export function joinPath(dir, name) {
  const d = String(dir);
  const sep = d.includes('\\') && !d.includes('/') ? '\\' : '/';
  return d.endsWith(sep) ? d + name : d + sep + name;
}

// --- Markdown -----------------------------------------------------------------------------------

// The renderer set up once with the viewer's rules: strong and emphasis closing whatever follows
// them (Korean particles right after the marks), raw HTML as text, pictures as their words,
// inline code breakable after "/", "." and "_". The result still goes through the sanitiser.
export function mdSetup(Marked) {
  const md = new Marked({ gfm: true });
  const delimited = (name, re) => ({
    name,
    level: 'inline',
    start(src) {
      const i = src.indexOf('*');
      return i < 0 ? undefined : i;
    },
    tokenizer(src) {
      const m = re.exec(src);
      if (!m) return undefined;
      return { type: name, raw: m[0], tokens: this.lexer.inlineTokens(m[1]) };
    },
    renderer(token) {
      const tag = name === 'vstrong' ? 'strong' : 'em';
      return `<${tag}>${this.parser.parseInline(token.tokens)}</${tag}>`;
    },
  });
  md.use({
    extensions: [
      delimited('vstrong', /^\*\*(?![\s*])([^\n]*?[^\s*])\*\*/),
      delimited('vem', /^\*(?![\s*])([^\n*]*?[^\s*])\*(?!\*)/),
    ],
    renderer: {
      html(token) {
        return escapeHTML(token.text);
      },
      image(token) {
        return escapeHTML('[그림: ' + (token.text || token.href) + ']');
      },
      codespan(token) {
        return '<code>' + escapeHTML(token.text).replace(/([/._])/g, '$1<wbr>') + '</code>';
      },
    },
  });
  return md;
}

// Markdown to clean HTML: every table in a box of its own that scrolls sideways.
export function mdToHTML(md, purify, src) {
  const html = md.parse(String(src), { async: false });
  const clean = purify.sanitize(html, { FORBID_TAGS: ['style', 'form'], FORBID_ATTR: ['style'] });
  return clean.replace(/<table>/g, '<div class="md-table"><table>').replace(/<\/table>/g, '</table></div>');
}

// In each table cell, a line break before the first run of the status marks, unless the cell
// starts with it.
export function breakMarks(root) {
  for (const cell of root.querySelectorAll('td, th')) {
    const walker = cell.ownerDocument.createTreeWalker(cell, 4 /* NodeFilter.SHOW_TEXT */);
    let before = '';
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const m = BREAK_MARKS.exec(node.data);
      if (!m) {
        before += node.data;
        continue;
      }
      if ((before + node.data.slice(0, m.index)).trim() !== '') {
        const rest = node.splitText(m.index);
        rest.parentNode.insertBefore(cell.ownerDocument.createElement('br'), rest);
      }
      break;
    }
  }
}

// --- Notices ------------------------------------------------------------------------------------

let toastTimer = null;
let toastLog = null;

// Where notices are logged from now on (the main page's app.log, before any viewer opens).
export function toastLogTo(fn) {
  toastLog = fn;
}

// A notice at the bottom of the page for ms (2600 by default), also written to the app window's
// log through app.log.
export function toast(text, ms = TOAST_MS) {
  const t = String(text);
  if (toastLog) toastLog('toast: ' + t);
  let el = document.getElementById('toast');
  if (!el) {
    el = document.createElement('div');
    el.id = 'toast';
    document.body.appendChild(el);
  }
  el.textContent = t;
  el.classList.add('show');
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.remove('show');
  }, ms);
}

// --- The viewer ---------------------------------------------------------------------------------

const KIND_LABEL = { image: '이미지', text: '텍스트', web: '웹' };

// The header of every kind.
export function viewerHTML(item, at) {
  const h = ['<div class="vhead">', `<span class="vkind">${KIND_LABEL[item.kind] || ''}</span>`];
  const hist = item.hist || [];
  if (hist.length) {
    h.push(`<button class="vback">← ${escapeHTML(hist[hist.length - 1].name)}</button>`);
  }
  h.push(`<span class="vname">${escapeHTML(item.name)}</span>`);
  if (at && item.side && !hist.length) {
    const first = at.pos <= 1 ? ' dim' : '';
    const last = at.pos >= at.count ? ' dim' : '';
    h.push(`<button class="vprev${first}">‹</button>`,
      `<span class="vpos">${at.pos} / ${at.count}</span>`,
      `<button class="vnext${last}">›</button>`);
  }
  if (at && at.inkTools) h.push(at.inkTools);
  if (item.kind === 'text' && isMarkdown(item.name)) {
    h.push(`<button class="vraw${item.raw ? ' on' : ''}">원문 (Ctrl+U)</button>`);
  }
  h.push('<button class="vclose">닫기 (Esc)</button>', '</div>');
  return h.join('');
}

// The body by kind; the ink layer lies over it.
export function vbody(item) {
  let inner;
  if (item.kind === 'image') {
    inner = '<div class="vimgbox"><img class="vimg" hidden alt=""><div class="vnote">불러오는 중…</div></div>';
  } else if (item.kind === 'text') {
    const md = isMarkdown(item.name) && !item.raw;
    inner = `<div class="vtext${md ? ' md' : ''}"><div class="vnote">불러오는 중…</div></div>`;
  } else {
    const label = item.url && item.dev ? `<span class="vdev">${escapeHTML(item.dev)} 의 localhost</span>` : '';
    const bar = '<div class="vbar"><button class="vwb">◀</button><button class="vwf">▶</button>' +
      `<button class="vwr">⟳</button><input class="vaddr" value="${escapeHTML(item.url || '')}">${label}</div>`;
    inner = item.url
      ? bar + '<div class="vweb"><h2>미리 보기</h2><p>이 창은 웹 페이지를 불러오지 않습니다.</p>' +
        '<div class="vcards"><div class="vcard"></div><div class="vcard"></div><div class="vcard"></div></div></div>'
      : '<div class="vweb"><p>주소를 입력하세요</p></div>' + bar;
  }
  return `<div class="vbody">${inner}<canvas class="vink"></canvas></div>`;
}

// Base64 to text, the bytes taken as UTF-8.
export function decodeText(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder('utf-8').decode(bytes);
}

// The viewer of one page. opts: root (the element it fills), call (the bridge: method and
// params, a promise), ink ({tools(surface) → HTML, attach(surface, canvas, redraw)}, optional),
// libs (a promise of {Marked, DOMPurify}, or of null without them), cursor (the pane's cursor
// moved to a name: (side, name)).
export function createViewer(opts) {
  const root = opts.root;
  const call = opts.call;
  toastLog = (text) => { call('app.log', [text]).catch(() => {}); };
  let item = null;
  let pane = null;
  let body = null;  // the body element loaded into; a late answer for another is dropped
  let zoom = 1;
  let fitW = 0;
  let md = null;
  let purify = null;
  const libs = Promise.resolve(opts.libs).then((l) => {
    if (l && l.Marked && l.DOMPurify) {
      md = mdSetup(l.Marked);
      purify = l.DOMPurify;
    }
  }).catch(() => {});

  const shown = () => item !== null;

  function at() {
    if (!pane || !item.side) return null;
    const list = viewables(pane.entries);
    const i = list.findIndex((e) => e.name === item.name);
    return i < 0 ? null : { pos: i + 1, count: list.length };
  }

  function draw() {
    const a = at() || {};
    if (opts.ink) a.inkTools = opts.ink.tools('viewer');
    root.innerHTML = viewerHTML(item, a) + vbody(item);
    root.hidden = false;
    body = root.querySelector('.vbody');
    zoom = 1;
    fitW = 0;
    const canvas = root.querySelector('.vink');
    if (opts.ink && canvas) opts.ink.attach('viewer', canvas, () => {});
    wire();
    load(body);
  }

  function wire() {
    const on = (sel, fn) => {
      const el = root.querySelector(sel);
      if (el) el.addEventListener('click', fn);
    };
    on('.vclose', close);
    on('.vback', back);
    on('.vprev', () => step(-1));
    on('.vnext', () => step(1));
    on('.vraw', toggleRaw);
    const addr = root.querySelector('.vaddr');
    if (addr) {
      addr.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter') return;
        ev.preventDefault();
        item = { ...item, url: addr.value.trim() };
        draw();
      });
    }
  }

  function failInto(box, err) {
    const note = box.querySelector('.vnote');
    if (note) note.textContent = String(err && err.message !== undefined ? err.message : err);
  }

  function load(into) {
    if (item.kind === 'image') {
      const box = into.querySelector('.vimgbox');
      call('fs.view', [item.dev, item.path]).then((ans) => {
        if (body !== into) return;
        const img = box.querySelector('.vimg');
        img.src = `data:${ans.mime};base64,${ans.data}`;
        img.hidden = false;
        const note = box.querySelector('.vnote');
        if (note) note.remove();
        requestAnimationFrame(() => {
          if (body === into && !fitW) fitW = img.clientWidth;
        });
      }, (err) => { if (body === into) failInto(box, err); });
    } else if (item.kind === 'text') {
      const box = into.querySelector('.vtext');
      call('fs.view', [item.dev, item.path]).then(async (ans) => {
        if (body !== into) return;
        const text = decodeText(ans.data);
        if (!box.classList.contains('md')) {
          box.textContent = text;
          return;
        }
        await libs;
        if (body !== into) return;
        if (!md) {
          box.textContent = 'Markdown 렌더러가 없습니다 — Ctrl+U 로 원문을 보십시오';
          return;
        }
        try {
          box.innerHTML = mdToHTML(md, purify, text);
          breakMarks(box);
        } catch (e) {
          box.textContent = String(e && e.message) + '\n\n' + text;
        }
      }, (err) => { if (body === into) failInto(box, err); });
    }
  }

  // Opens an item: {kind, name, dev, path, side, hist, raw, url}; pane, when it came from one:
  // {entries, dir}.
  function open(next, fromPane) {
    item = { hist: [], raw: false, ...next };
    if (fromPane !== undefined) pane = fromPane;
    if (!item.side) pane = null;
    draw();
  }

  function close() {
    item = null;
    body = null;
    pane = null;
    root.hidden = true;
    root.innerHTML = '';
  }

  function back() {
    if (!item || !item.hist.length) return;
    const hist = item.hist.slice();
    const prev = hist.pop();
    item = { ...item, name: prev.name, path: prev.path, raw: prev.raw, hist, kind: viewerKindOf(prev.name) };
    draw();
  }

  function toggleRaw() {
    if (!item || item.kind !== 'text' || !isMarkdown(item.name)) return;
    item.raw = !item.raw;
    draw();
  }

  function step(dir) {
    if (!item || !pane || !item.side || item.hist.length) return;
    const next = stepFrom(pane.entries, item.name, dir);
    if (!next) return;
    item = { ...item, name: next.name, path: joinPath(pane.dir, next.name), kind: viewerKindOf(next.name), raw: false };
    if (opts.cursor) opts.cursor(item.side, next.name);
    draw();
  }

  function follow(href) {
    if (href.startsWith('#')) return;
    if (hasScheme(href)) {
      toast('밖으로 가는 링크는 아직 열지 않습니다 — ' + href);
      return;
    }
    const path = mdResolve(item.path, href);
    const name = baseName(path);
    const kind = viewerKindOf(name);
    if (!kind) {
      toast(name + ' 은 내장 뷰어가 없습니다');
      return;
    }
    const hist = item.hist.concat([{ name: item.name, path: item.path, raw: item.raw }]);
    item = { ...item, kind, name, path, raw: false, hist };
    draw();
  }

  root.addEventListener('click', (ev) => {
    const a = ev.target.closest && ev.target.closest('a');
    if (!a || !root.contains(a)) return;
    ev.preventDefault();
    follow(a.getAttribute('href') || '');
  });
  root.addEventListener('contextmenu', (ev) => {
    if (!shown()) return;
    ev.preventDefault();
    close();
  });

  function setZoom(to, px, py) {
    const img = root.querySelector('.vimg');
    const box = root.querySelector('.vimgbox');
    if (!img || img.hidden || !box) return;
    if (!fitW) fitW = img.clientWidth;
    const from = zoom;
    zoom = to;
    img.style.width = to === 1 ? '' : `${fitW * to}px`;
    img.style.maxWidth = to === 1 ? '' : 'none';
    const x = px === undefined ? box.clientWidth / 2 : px;
    const y = py === undefined ? box.clientHeight / 2 : py;
    box.scrollLeft = zoomScroll(box.scrollLeft, x, from, to);
    box.scrollTop = zoomScroll(box.scrollTop, y, from, to);
  }

  root.addEventListener('wheel', (ev) => {
    if (!shown() || !ev.ctrlKey || item.kind !== 'image') return;
    ev.preventDefault();
    const box = root.querySelector('.vimgbox');
    const r = box ? box.getBoundingClientRect() : { left: 0, top: 0 };
    setZoom(zoomBy(zoom, ev.deltaY < 0 ? ZOOM_IN : ZOOM_OUT), ev.clientX - r.left, ev.clientY - r.top);
  }, { passive: false });

  // A key while the viewer is shown; true when the viewer took it.
  function key(ev) {
    if (!shown()) return false;
    const typing = ev.target && ev.target.classList && ev.target.classList.contains('vaddr');
    if (ev.key === 'Escape') {
      close();
      return true;
    }
    if (ev.ctrlKey && !ev.altKey) {
      if (ev.key === 'u' || ev.key === 'U') {
        toggleRaw();
        return true;
      }
      if (item.kind === 'image') {
        if (ev.key === '=' || ev.key === '+') setZoom(zoomBy(zoom, ZOOM_IN));
        else if (ev.key === '-' || ev.key === '_') setZoom(zoomBy(zoom, ZOOM_OUT));
        else if (ev.key === '0') setZoom(1);
        else return false;
        return true;
      }
      return false;
    }
    if (typing || ev.altKey || ev.shiftKey || ev.metaKey) return false;
    if (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') {
      step(ev.key === 'ArrowLeft' ? -1 : 1);
      return true;
    }
    return false;
  }

  return {
    open, close, back, step, key, shown, toggleRaw,
    item: () => item,
    zoom: () => zoom,
    ready: () => libs,
  };
}
