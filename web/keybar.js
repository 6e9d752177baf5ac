// The key bar under the session panes: the "+" picker, the ink tools for the screen, paste, the
// command snippets with the device's typed commands, and the switch that registers the MCP
// server with the AI coding assistant on the session's device.

import { E, popupExit } from './parts.js';
import { inkState, inkToolsSync, inkDead, INK_TRANS } from './ink.js';
import { RD_GRAB_TITLE, RD_GRAB_HINT } from './rdmath.js';

export const SNIP_KEY = 'vl.snippets';
export const HIST_SHOWN = 50;
export const MCP_DONE_MS = 6000;
export const MCP_REASK_MS = [4000, 10000, 20000];
export const UNKNOWN_METHOD = '모르는 문';
export const MCP_OLD = '세션 서버가 옛 판이라 MCP 를 모릅니다 — vantrel 를 판올림하고, 그 기기의 세션을 모두 닫은 뒤 ' +
  'vantrel 를 다시 시작하면 새 판으로 뜹니다';

// ---- Snippets ---------------------------------------------------------------------------------

// The stored snippets: a JSON array whose non-string members are dropped.
export function snipRead(raw) {
  try {
    const v = JSON.parse(raw || '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

// A snippet is one line: runs of CR, LF and tabs become one space; the text is trimmed.
export const snipClean = (s) => String(s || '').replace(/[\r\n\t]+/g, ' ').trim();

// The list after saving `text` (replacing entry `at`, or appended when at < 0), or null when the
// cleaned text is empty.
export function snipSave(list, text, at = -1) {
  const t = snipClean(text);
  if (!t) return null;
  const out = list.slice();
  if (at >= 0 && at < out.length) out[at] = t;
  else out.push(t);
  return out;
}

const has = (s, q) => s.toLowerCase().includes(q.toLowerCase());

// The rows of the dialog for a search text: the matching snippets (with their index), then the
// matching commands (at most HIST_SHOWN), and the texts shown when a section is empty.
export function snipRows(snips, hist, q) {
  const s = snips.map((t, i) => ({ t, i })).filter((x) => has(x.t, q));
  const rows = { snips: s, snipNone: '', hist: [], histNone: '' };
  if (!s.length) rows.snipNone = snips.length ? '맞는 스니펫이 없습니다' : '저장한 스니펫이 없습니다';
  if (Array.isArray(hist)) {
    rows.hist = hist.filter((t) => typeof t === 'string' && has(t, q)).slice(0, HIST_SHOWN);
    if (!rows.hist.length) rows.histNone = hist.length ? '맞는 명령이 없습니다' : '친 명령이 없습니다';
  }
  return rows;
}

// ---- MCP switch -------------------------------------------------------------------------------

export function mcpTip(rec, name) {
  if (rec.asking) return 'vantrel MCP — 상태를 묻는 중';
  switch (rec.s) {
    case 'yes': return 'vantrel MCP 해제 — ' + name + ' 의 클로드에서 뺍니다';
    case 'no': return 'vantrel MCP 등록 — ' + name + ' 의 클로드가 vantrel(기기 이름·주소)를 씁니다';
    case 'old': return 'vantrel MCP — ' + name + ' 의 ' + MCP_OLD;
    case 'err': return 'vantrel MCP — 상태를 못 읽었습니다: ' + rec.fail;
    default: return 'vantrel MCP — 상태를 묻는 중';
  }
}

// The note after sess.mcpset answered.
export function mcpSetText(wish, name, ans) {
  const a = ans || {};
  if (a.registered === wish) {
    return name + (wish ? ' 에 MCP 를 등록했습니다' : ' 에서 MCP 를 해제했습니다') +
      ' — 그 기기에 떠 있는 claude 는 닫고 다시 띄워야 바뀐 등록을 씁니다';
  }
  const out = typeof a.output === 'string' && a.output.trim() ? a.output : '종료 코드 ' + a.exit;
  return (wish ? 'MCP 등록이' : 'MCP 해제가') + ' 안 됐습니다: ' + out;
}

const msgOf = (e) => (e && e.message ? e.message : String(e));

// ---- The bar -----------------------------------------------------------------------------------

// `ctx` is the terminal input's context (terminput.js); `ti` what termInputInit answered.
export function keyBarInit(ctx, ti) {
  const doc = document;
  const clock = {
    later: ctx.later || ((fn, ms) => setTimeout(fn, ms)),
  };
  const call = ctx.call;
  const ink = inkState(true);
  let lastTool = JSON.stringify({ tool: '' });
  let bar = null;
  let mcpDev = '';
  const MCP = new Map();
  let snipOpen = null;

  const rec = (dev) => {
    if (!MCP.has(dev)) MCP.set(dev, { s: '', add: '', remove: '', fail: '', busy: false, asking: false });
    return MCP.get(dev);
  };

  // ---- Ink ----

  function overlaySync() {
    let msg = { tool: '' };
    if (ink.tool) {
      msg = { tool: ink.tool };
      const box = bar && bar.querySelector('.kbink');
      if (ctx.mode() === 'sess' && box && box.offsetParent !== null) {
        const r = box.getBoundingClientRect();
        msg = { tool: ink.tool, x: r.left, y: r.top, w: r.width, h: r.height, cw: doc.documentElement.clientWidth };
      }
    }
    const j = JSON.stringify(msg);
    if (j === lastTool) return;
    lastTool = j;
    call('overlay.tool', msg).catch((e) => ctx.show(msgOf(e)));
  }

  function inkTool(tool) {
    if (tool === 'paste') return ti.pasteClip();
    if (tool === 'clear') {
      if (inkDead(ink, 'screen', 'clear')) return;
      INK_TRANS.inkClear(ink, { face: 'screen' });
      call('overlay.clear').catch((e) => ctx.show(msgOf(e)));
    } else INK_TRANS.inkTool(ink, { tool, face: 'screen' });
    draw();
  }

  // ---- MCP ----

  function mcpAsk(dev) {
    const r = rec(dev);
    if (r.asking) return;
    r.asking = true;
    draw();
    call('sess.mcp', dev).then((a) => {
      r.asking = false;
      r.s = a && a.registered ? 'yes' : 'no';
      r.add = (a && a.add) || '';
      r.remove = (a && a.remove) || '';
      r.fail = '';
      draw();
    }, (e) => {
      r.asking = false;
      r.fail = msgOf(e);
      r.s = r.fail.includes(UNKNOWN_METHOD) ? 'old' : 'err';
      draw();
    });
  }

  function mcpClick() {
    const t = ctx.target();
    if (!t) return;
    const dev = t.dev;
    const r = rec(dev);
    const name = ctx.devName(dev);
    if (r.asking || r.busy) return;
    if (r.s === 'old') return ctx.show(name + ' 의 ' + MCP_OLD);
    if (r.s === 'err') {
      ctx.show('MCP 상태를 못 읽었습니다: ' + r.fail);
      return mcpAsk(dev);
    }
    if (r.s !== 'yes' && r.s !== 'no') return;
    const wish = r.s !== 'yes';
    r.busy = true;
    ctx.show(name + (wish ? ' 에 MCP 를 등록하는 중…' : ' 에서 MCP 를 해제하는 중…'));
    call('sess.mcpset', dev, wish).then((a) => {
      r.busy = false;
      if (a && typeof a.registered === 'boolean') r.s = a.registered ? 'yes' : 'no';
      ctx.show(mcpSetText(wish, name, a), a && a.registered === wish ? MCP_DONE_MS : undefined);
      draw();
    }, (e) => {
      r.busy = false;
      const m = msgOf(e);
      if (m.includes(UNKNOWN_METHOD)) {
        const cmd = wish ? r.add : r.remove;
        if (cmd) ctx.newSessionAt(dev, 'MCP', '', cmd);
        for (const ms of MCP_REASK_MS) clock.later(() => mcpAsk(dev), ms);
      } else {
        ctx.show((wish ? 'MCP 등록을' : 'MCP 해제를') + ' 못 했습니다: ' + m);
        mcpAsk(dev);
      }
      draw();
    });
  }

  // ---- Snippets ----

  function snipsGet() {
    try {
      return snipRead(ctx.storage.getItem(SNIP_KEY));
    } catch {
      return [];
    }
  }

  function snipsPut(list) {
    try {
      ctx.storage.setItem(SNIP_KEY, JSON.stringify(list));
      return true;
    } catch {
      ctx.show('스니펫을 저장하지 못했습니다');
      return false;
    }
  }

  // One opening of the dialog: `hist` is the device's commands, read once and kept while the
  // dialog reopens itself after a question.
  function snipDialog(dev, q = '', hist = null) {
    if (snipOpen || ctx.dialogOpen()) return;
    const state = { dev, q, hist, sel: 0, done: false };
    const layer = doc.createElement('div');
    layer.className = 'dim';
    const box = doc.createElement('div');
    box.className = 'ask snipbox';
    box.innerHTML = '<div class="asktitle">스니펫</div>' +
      '<div class="askin"><input type="text" class="snipq" placeholder="찾기" spellcheck="false"></div>' +
      '<div class="sniplist"></div>' +
      '<div class="askbtns"><button type="button" data-b="add">+ 추가</button>' +
      '<button type="button" data-b="close" class="primary">닫기</button></div>';
    layer.appendChild(box);
    doc.body.appendChild(layer);
    const qi = box.querySelector('.snipq');
    const listEl = box.querySelector('.sniplist');
    qi.value = q;
    snipOpen = state;
    const close = (focusTerm) => {
      if (state.done) return;
      state.done = true;
      snipOpen = null;
      unregister();
      layer.remove();
      if (focusTerm) clock.later(() => ti.place(), 0);
    };
    const unregister = popupExit(() => !state.done, () => close(true), doc);

    let rows = [];
    function paint() {
      const r = snipRows(snipsGet(), state.hist, state.q);
      rows = [...r.snips.map((x) => ({ t: x.t, i: x.i, kind: 's' })), ...r.hist.map((t) => ({ t, kind: 'h' }))];
      if (state.sel >= rows.length) state.sel = rows.length ? rows.length - 1 : 0;
      let html = '';
      const row = (x, n) => `<div class="sniprow${n === state.sel ? ' sel' : ''}" data-n="${n}">` +
        `<span class="snipt">${E(x.t)}</span>` +
        (x.kind === 's'
          ? '<button type="button" class="snipi" data-a="edit" title="수정">✎</button>' +
            '<button type="button" class="snipi" data-a="del" title="지우기">✕</button>'
          : '<button type="button" class="snipi" data-a="save" title="스니펫으로">＋</button>') + '</div>';
      r.snips.forEach((x, n) => { html += row(rows[n], n); });
      if (r.snipNone) html += `<div class="snipnone">${E(r.snipNone)}</div>`;
      html += `<hr><div class="sniphead">${E(ctx.devName(dev) + ' 에서 친 명령')}</div>`;
      if (state.hist === null) html += '<div class="snipnone">읽는 중…</div>';
      else if (typeof state.hist === 'string') html += `<div class="snipnone">${E(state.hist)}</div>`;
      else {
        r.hist.forEach((t, k) => { html += row(rows[r.snips.length + k], r.snips.length + k); });
        if (r.histNone) html += `<div class="snipnone">${E(r.histNone)}</div>`;
      }
      listEl.innerHTML = html;
    }

    function put(text) {
      close(false);
      const t = ctx.target();
      if (t && !ctx.linkDown(t.dev)) call('sess.key', t.dev, t.sid, text).catch((e) => ctx.show(msgOf(e)));
      clock.later(() => ti.place(), 0);
    }

    async function question(title, value, at) {
      close(false);
      const v = await ctx.ask({ title, input: { value }, ok: '저장' });
      if (v !== null && v !== undefined) {
        const list = snipSave(snipsGet(), v, at);
        if (list) snipsPut(list);
      }
      snipDialog(dev, state.q, state.hist);
    }

    listEl.addEventListener('click', (e) => {
      const rowEl = e.target.closest('.sniprow');
      if (!rowEl) return;
      const x = rows[Number(rowEl.dataset.n)];
      const a = e.target.dataset.a;
      if (a === 'edit') question('스니펫 수정', x.t, x.i);
      else if (a === 'save') question('스니펫 추가', x.t, -1);
      else if (a === 'del') {
        const list = snipsGet();
        list.splice(x.i, 1);
        snipsPut(list);
        paint();
      } else put(x.t);
    });
    box.querySelector('[data-b="add"]').addEventListener('click', () => question('스니펫 추가', state.q, -1));
    box.querySelector('[data-b="close"]').addEventListener('click', () => close(true));
    layer.addEventListener('mousedown', (e) => {
      if (e.target === layer) close(true);
    });
    qi.addEventListener('input', () => {
      state.q = qi.value;
      state.sel = 0;
      paint();
    });
    box.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.isComposing) return;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        if (rows.length) state.sel = (state.sel + (e.key === 'ArrowDown' ? 1 : rows.length - 1)) % rows.length;
        paint();
      } else if (e.key === 'Enter' && e.target === qi) {
        e.preventDefault();
        if (rows[state.sel]) put(rows[state.sel].t);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        close(true);
      }
    });
    box.addEventListener('keyup', (e) => e.stopPropagation());
    paint();
    qi.focus();
    if (state.hist === null) {
      call('sess.history', dev).then((h) => {
        state.hist = Array.isArray(h) ? h.filter((x) => typeof x === 'string') : [];
        if (!state.done) paint();
      }, (e) => {
        state.hist = msgOf(e);
        if (!state.done) paint();
      });
    }
  }

  // ---- Drawing ----

  function build(el) {
    bar = el;
    el.classList.add('keybar');
    el.innerHTML = '<button type="button" class="key kbplus" title="파일 보내기">+</button>' +
      '<input type="file" class="kbfile" multiple hidden>' +
      '<span class="kbink"></span>' +
      '<button type="button" class="key kbsnip" title="스니펫">✂</button>' +
      '<button type="button" class="key kbmcp">MCP</button>' +
      '<span class="kbsep" hidden>|</span><button type="button" class="key kbgrab" hidden>🖱</button>' +
      '<span class="kbhint" hidden></span>';
    el.querySelector('.kbhint').textContent = RD_GRAB_HINT;
    el.querySelector('.kbgrab').addEventListener('click', () => {
      if (ctx.rdGrab) ctx.rdGrab();
    });
    const file = el.querySelector('.kbfile');
    el.querySelector('.kbplus').addEventListener('click', () => file.click());
    file.addEventListener('change', () => {
      if (file.files && file.files.length) ctx.show('고른 파일을 세션으로 보내는 일은 아직 안 됩니다');
      file.value = '';
    });
    el.querySelector('.kbink').addEventListener('click', (e) => {
      const b = e.target.closest('button.tool');
      if (b) inkTool(b.dataset.tool);
    });
    el.querySelector('.kbsnip').addEventListener('click', () => {
      const t = ctx.target();
      if (t) snipDialog(t.dev);
    });
    el.querySelector('.kbmcp').addEventListener('click', mcpClick);
  }

  // The remote desktop tab's grab button while its view shows a picture; the way out while held.
  function rdSync() {
    const v = ctx.rd ? ctx.rd() : null;
    const shows = !!v && !!v.shows && v.shows();
    const held = shows && v.grabbed();
    const grab = bar.querySelector('.kbgrab');
    grab.hidden = !shows;
    bar.querySelector('.kbsep').hidden = !shows;
    bar.querySelector('.kbhint').hidden = !held;
    grab.classList.toggle('on', held);
    grab.title = RD_GRAB_TITLE(held);
  }

  function draw(el) {
    if (el && el !== bar) build(el);
    if (!bar) return;
    inkToolsSync(bar.querySelector('.kbink'), ink, 'screen');
    rdSync();
    const t = ctx.target();
    const ok = !!t && ctx.reachable(t.dev);
    const snip = bar.querySelector('.kbsnip');
    const mcp = bar.querySelector('.kbmcp');
    snip.hidden = !ok;
    mcp.hidden = !ok;
    if (ok) {
      const r = rec(t.dev);
      if ((!r.s && !r.asking) || (t.dev !== mcpDev && !r.asking && !r.busy)) {
        mcpDev = t.dev;
        mcpAsk(t.dev);
        return;
      }
      mcpDev = t.dev;
      mcp.title = mcpTip(r, ctx.devName(t.dev));
      mcp.classList.toggle('on', r.s === 'yes');
      mcp.classList.toggle('dim', r.s !== 'yes' && r.s !== 'no');
    }
    overlaySync();
  }

  function onEvent(name, payload) {
    if (name === 'inkMarks') {
      INK_TRANS.inkMarks(ink, { n: payload && payload.n });
      draw();
      return true;
    }
    if (name === 'inkOff') {
      ink.tool = null;
      ink.face = null;
      lastTool = JSON.stringify({ tool: '' });
      draw();
      return true;
    }
    return false;
  }

  return {
    draw,
    onEvent,
    ink: () => ink.tool || '',
    inkOff: () => {
      ink.tool = null;
      ink.face = null;
      draw();
    },
    resized: () => overlaySync(),
    snippets: () => {
      const t = ctx.target();
      if (t && ctx.reachable(t.dev)) snipDialog(t.dev);
    },
    mcp: (dev) => ({ ...rec(dev) }),
  };
}
