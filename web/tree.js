// The side panel's device tree and the status bar: the tree's rows and banners, a device's
// words, the status bar's link text and note, the exit row with its menu and the exit order,
// the page's own numbered connect attempts, and the tree's context menus. Markup is built as
// strings; every text that comes from a device goes through E (text) or A (attribute).

import { E, A, ago, szOf } from './parts.js';
import { NUL, keyOf, devRepairing, takeExit, tunnelOf } from './state.js';

export const CURSOR_KINDS = new Set(['dev', 'sess', 'new', 'dir', 'rd', 'ef']);
export const FAIL_MS = 2000;
export const DOTS_MS = 420;

// ---- Words --------------------------------------------------------------------------------

export function vlBannerText(VL) {
  if (VL.link === 'down') return VL.everLive ? '네트워크 엔진과 연결이 끊겼습니다' : '네트워크 엔진이 아직 안 떴습니다';
  if (VL.link === 'asking') return '네트워크 엔진을 켜는 중…';
  return '';
}

export function sessBannerText(VL) {
  if (VL.sess === 'died') return '세션 서버가 멈췄습니다 — 열려 있던 세션을 잃었습니다';
  if (VL.sess === 'noserver') return '세션 서버가 아직 안 떴습니다';
  return '';
}

// The status dot: none for this PC, a ring offline, filled online, ringed when connected.
export function devDot(d) {
  if (d.local) return '';
  if (!d.online) return '<span class="dot off"></span>';
  if (d.tunnel === true) return '<span class="dot up"></span>';
  return '<span class="dot on"></span>';
}

// The words at the right of a device row.
export function devInfo(d, VL, now) {
  if (d.local) return '이 기기';
  if (d.ns) return '연결 끊김';
  if (!d.online) return '꺼짐';
  if (d.tunnel === 'failed') return '연결 실패';
  if (d.tunnel === true && devRepairing(d, VL, now)) return '연결 중…';
  if (d.stale) return '옛 판';
  return '';
}

// A device that cannot be reached now: offline, without signaling, or its tunnel failed.
export function devBad(d) {
  return !d.local && (!d.online || d.ns || d.tunnel === 'failed');
}

// The status bar's words on a device's link.
export function linkText(d, now) {
  if (d.local) return '이 기기';
  if (!d.online) return '꺼짐';
  if (d.tunnel === 'connecting') return '연결 중';
  if (d.tunnel === 'failed') return '연결 실패' + (d.problem ? ' · ' + d.problem : '');
  if (d.tunnel !== true) return '연결가능';
  const parts = [d.link || '연결됨'];
  if (d.sinceAt) {
    const a = ago(d.sinceAt, now);
    parts.push(a === '방금' ? '방금 연결됨' : '연결 ' + a + '째');
  }
  if (d.la && d.ra) parts.push(d.la + ' ↔ ' + d.ra);
  if (d.pdl) parts.push('경로를 새로 맺는 중');
  else if (d.pd) parts.push('경로 끊김 · 터널 유지');
  else if (d.pq) parts.push('경로 확인 중');
  return parts.join(' · ');
}

// The status bar's note, the first that holds; only the login note is clickable.
export function statusNote(VL) {
  if (VL.outdated) return { text: 'Vantrel 서비스가 이 앱보다 낡았습니다 — 서비스를 다시 시작하십시오', login: false };
  if (VL.link === 'down' && VL.everLive) return { text: '네트워크 엔진과 연결이 끊겼습니다 — 다시 붙는 중', login: false };
  if (VL.auth === 'out' && VL.registered) return { text: '다시 로그인해야 합니다 — 열린 터널은 계속 동작합니다', login: true };
  return { text: '', login: false };
}

// ---- Tree rows ----------------------------------------------------------------------------

// The tree's rows. `c`: mode, open (the mode's set of expanded ids), conn (the running attempt's
// device id or ''), failed (the device whose attempt just failed, or ''), tabPos(devId, sessId)
// (its tab position text or ''), folders(d) (the shown folders of a device).
export function treeItems(devs, VL, c) {
  const rows = [];
  const sessMode = c.mode === 'sess';
  if (sessMode && sessBannerText(VL)) rows.push({ kind: 'vlb', value: 'sess', text: sessBannerText(VL) });
  const shown = devs.filter((d) => (sessMode ? d.can.term || d.can.rd : d.can.files));
  const banner = vlBannerText(VL);
  let bannerPut = false;
  for (const d of shown) {
    if (banner && !bannerPut && !d.local) {
      rows.push({ kind: 'vlb', value: 'engine', text: banner });
      bannerPut = true;
    }
    const trying = c.conn === d.id;
    const expanded = c.open.has(d.id) || trying;
    rows.push({ kind: 'dev', value: d.id, dev: d, expanded });
    if (trying || c.failed === d.id) {
      rows.push({ kind: 'conn', value: d.id, dev: d, failed: !trying });
    } else if (expanded) {
      if (sessMode) {
        if (!d.local && d.can.rd) rows.push({ kind: 'rd', value: d.id, dev: d });
        if (d.can.term) {
          for (const s of d.sessions || []) {
            rows.push({ kind: 'sess', value: d.id + ':' + s.id, dev: d, sess: s, pos: c.tabPos(d.id, s.id) });
          }
        }
        rows.push({ kind: 'new', value: d.id, dev: d });
      } else if (!d.local && d.folders === null) {
        rows.push({ kind: 'wait', value: d.id, dev: d });
      } else {
        for (const f of c.folders(d)) rows.push({ kind: 'dir', value: d.id + NUL + f.path, dev: d, dir: f });
        for (const m of d.mounts || []) rows.push({ kind: 'dir', value: d.id + NUL + m.path, dev: d, dir: m, mount: true });
      }
    }
    rows.push({ kind: 'devsep', value: d.id });
  }
  if (banner && !bannerPut) rows.push({ kind: 'vlb', value: 'engine', text: banner });
  return rows;
}

export const rowKey = (r) => keyOf(r.kind, r.value);

export function cursorKeys(rows) {
  return rows.filter((r) => CURSOR_KINDS.has(r.kind)).map(rowKey);
}

// One row's markup. `c`: cur (the cursor key), VL, now, dots (1..3), renaming ({id, sid,
// value} or null).
export function treeHtml(r, c) {
  const key = rowKey(r);
  const cur = key === c.cur ? ' cur' : '';
  const attrs = `data-kind="${r.kind}" data-v="${A(r.value)}"`;
  switch (r.kind) {
    case 'vlb':
      return `<div class="trow vlb" ${attrs}>${E(r.text)}</div>`;
    case 'devsep':
      return `<div class="trow devsep" ${attrs}></div>`;
    case 'dev': {
      const d = r.dev;
      const renaming = c.renaming && c.renaming.id === d.id && !c.renaming.sid;
      const name = renaming
        ? `<input class="rename" type="text" value="${A(c.renaming.value)}" spellcheck="false">`
        : `<span class="tname">${E(d.name)}</span>`;
      const tag = d.tag ? `<span class="ttag">${E(d.tag)}</span>` : '';
      const cls = (d.local ? ' local' : '') + (devBad(d) ? ' bad' : '') + (r.expanded ? ' open' : '');
      return `<div class="trow dev${cls}${cur}" ${attrs}><span class="caret">${r.expanded ? '▾' : '▸'}</span>` +
             `${devDot(d)}${name}${tag}<span class="tinfo">${E(devInfo(d, c.VL, c.now))}</span></div>`;
    }
    case 'conn':
      return r.failed
        ? `<div class="trow conn failed" ${attrs}><span class="warn">⚠</span> 연결 실패</div>`
        : `<div class="trow conn" ${attrs}>연결 중<span class="dots">${'.'.repeat(c.dots || 1)}</span></div>`;
    case 'rd':
      return `<div class="trow sub rd${cur}" ${attrs}>원격 데스크탑</div>`;
    case 'sess': {
      const s = r.sess;
      const renaming = c.renaming && c.renaming.id === r.dev.id && c.renaming.sid === s.id;
      const pos = r.pos ? `<span class="tpos">[${E(r.pos)}]</span>` : '';
      const name = renaming
        ? `<input class="rename" type="text" value="${A(c.renaming.value)}" spellcheck="false">`
        : `<span class="tname">${E(s.name)}</span>`;
      return `<div class="trow sub sess${s.ended ? ' ended' : ''}${cur}" ${attrs}>${pos}${name}` +
             `${s.ended ? '<span class="tinfo">종료됨</span>' : ''}</div>`;
    }
    case 'new':
      return `<div class="trow sub new${cur}" ${attrs}><span class="tname">＋ 새 세션</span>` +
             `<span class="tinfo">${E(r.dev.home || '')}</span></div>`;
    case 'wait':
      return `<div class="trow sub wait" ${attrs}>읽는 중…</div>`;
    case 'dir':
      return r.mount
        ? `<div class="trow sub dir mount${cur}" ${attrs}>💾 <span class="tname">${E(r.dir.name)}</span>` +
          `<span class="tinfo">${E(szOf(r.dir.free, r.dir.total))}</span></div>`
        : `<div class="trow sub dir${cur}" ${attrs}>📁 <span class="tname">${E(r.dir.name)}</span></div>`;
    default:
      return `<div class="trow" ${attrs}></div>`;
  }
}

// The label quick search matches against, or null for rows it skips.
export function rowLabel(r) {
  switch (r.kind) {
    case 'dev': return r.dev.name;
    case 'sess': return r.sess.name;
    case 'dir': return r.dir.name;
    case 'rd': return '원격 데스크탑';
    case 'new': return '＋ 새 세션';
    default: return null;
  }
}

// ---- Exit ---------------------------------------------------------------------------------

// The exit row's value and whether it warns.
export function exitValue(devs, VL) {
  const d = devs.find((x) => x.exit === 'on' || x.exit === 'wait');
  if (!d) {
    if (VL.exit.lost && VL.exit.pending === null && !VL.exit.dpend) return { text: 'Connection lost', warn: true };
    return { text: 'Direct', warn: false };
  }
  if (d.exit === 'wait') return { text: 'Connecting…', warn: false };
  return { text: d.name, warn: false };
}

// The exit menu's items: Direct, then every remote device that offers an exit, the current
// one ticked; `order(name)` orders the exit ('' for Direct).
export function exitItems(devs, order) {
  const offer = devs.filter((d) => !d.local && d.exit !== 'no');
  const chosen = devs.find((d) => d.exit === 'on' || d.exit === 'wait');
  const tick = (on) => `<span class="tick">${on ? '✓' : ''}</span>`;
  const items = [{ html: tick(!chosen) + 'Direct', id: 'exit-direct', run: () => order('') }];
  for (const d of offer) {
    items.push({
      html: tick(d === chosen) + E(d.name) + (d.online ? '' : ' <span class="offword">off</span>'),
      run: () => order(d.name),
    });
  }
  if (!offer.length) items.push({ label: '출구를 제공하는 기기가 없습니다', off: true });
  return items;
}

// Orders an exit: the page's own order is pending (its device waits) while the daemon takes it;
// a refusal is shown and the settings read again. env: VL, call, toast, remark (marks the
// devices again), redraw.
export async function orderExit(name, env) {
  const { VL } = env;
  VL.exit.pending = name;
  env.remark();
  env.redraw();
  try {
    takeExit(VL, await env.call('daemon.settings', { exit_device: name }));
  } catch (e) {
    env.toast(e && e.message ? e.message : String(e));
    try {
      takeExit(VL, await env.call('daemon.settings'));
    } catch (_) {
      // A background read: its failure is not shown.
    }
  } finally {
    VL.exit.pending = null;
    env.remark();
    env.redraw();
  }
}

// ---- Connect attempts ---------------------------------------------------------------------

// The page's own connect attempts, numbered: only the latest one's outcome counts. env: call,
// now(), log, toast, redraw, expand(id), setTimer(fn, ms) → id, clearTimer(id), onEnd(id, ok)
// (a waiting opening into a panel goes on or fails), find(id) → the device record or null.
export class Connector {
  constructor(env) {
    this.env = env;
    this.conn = null;  // {id, name, at, n}
    this.seq = 0;
    this.failed = '';
    this.failTimer = null;
    this.dots = 1;
    this.dotTimer = null;
  }

  running() {
    return this.conn ? this.conn.id : '';
  }

  clearFail() {
    if (this.failTimer !== null) this.env.clearTimer(this.failTimer);
    this.failTimer = null;
    this.failed = '';
  }

  connect(d) {
    this.clearFail();
    if (d.tunnel === true) return;
    if (this.conn && this.conn.id === d.id) return;
    // A newer attempt abandons the running one, whose device goes back to what the model says.
    if (this.conn) this.settleDevice(this.conn.id);
    const n = ++this.seq;
    this.conn = { id: d.id, name: d.name, at: this.env.now(), n };
    d.tunnel = 'connecting';
    this.tick();
    this.env.redraw();
    this.env.call('daemon.tunnel', d.name, true).catch((e) => {
      if (!this.conn || this.conn.n !== n) return;
      const why = e && e.message ? e.message : String(e);
      this.env.toast(why);
      this.finish(false, why);
    });
    return n;
  }

  // Leaves the running attempt without an outcome.
  abandon() {
    const c = this.conn;
    this.conn = null;
    this.stopDots();
    if (c) this.settleDevice(c.id);
  }

  // A device the page no longer tries shows its tunnel as the model has it again.
  settleDevice(id) {
    const d = this.env.find(id);
    if (d) d.tunnel = tunnelOf(d, '');
  }

  // A new model settles the running attempt.
  reconcile() {
    if (!this.conn) return;
    const d = this.env.find(this.conn.id);
    if (!d) {
      this.abandon();
      return;
    }
    if (d.status === 'failed') this.finish(false, d.problem || 'failed');
    else if (d.tunnel === true) this.finish(true, '');
  }

  finish(ok, why) {
    const c = this.conn;
    if (!c) return;
    this.conn = null;
    this.stopDots();
    this.settleDevice(c.id);
    if (ok) {
      this.env.expand(c.id);
    } else {
      this.env.log('conn: 못 붙었다 — ' + c.name + ' ' + why + ' ' + Math.round(this.env.now() - c.at) + 'ms');
      this.failed = c.id;
      this.failTimer = this.env.setTimer(() => {
        this.failTimer = null;
        this.failed = '';
        this.env.redraw();
      }, FAIL_MS);
    }
    this.env.onEnd(c.id, ok);
    this.env.redraw();
  }

  tick() {
    if (this.dotTimer !== null) return;
    this.dots = 1;
    const step = () => {
      if (!this.conn) {
        this.dotTimer = null;
        return;
      }
      this.dots = (this.dots % 3) + 1;
      this.env.redraw();
      this.dotTimer = this.env.setTimer(step, DOTS_MS);
    };
    this.dotTimer = this.env.setTimer(step, DOTS_MS);
  }

  stopDots() {
    if (this.dotTimer !== null) this.env.clearTimer(this.dotTimer);
    this.dotTimer = null;
  }
}

// ---- Context menus ------------------------------------------------------------------------

// The items of a device row's menu, as actions the page runs (`act`). `c`: running (the
// connect attempt's device id), hidden (shortcuts were hidden for it), sides (panel count).
export function devMenu(d, c) {
  const items = [];
  if (!d.local) {
    if (c.running === d.id) items.push({ label: '취소', icon: 'cancel', key: 'Ctrl+Shift+Enter', act: 'drop' });
    else if (d.tunnel === true) items.push({ label: '끊기', icon: 'drop', key: 'Ctrl+Shift+Enter', act: 'drop' });
    else items.push({ label: '연결', icon: 'connect', key: 'Enter', off: !d.online, act: 'conn' });
    items.push('-');
  }
  items.push({ label: '이름 변경', icon: 'rename', key: 'Shift+F6', act: 'rename' });
  if (!d.local) items.push({ label: '이 기기 삭제', icon: 'delete', off: d.online, act: 'delete' });
  items.push({ label: '바로가기 기본으로 되돌리기', icon: 'restore', off: !c.hidden, act: 'pinsReset' });
  items.push('-');
  items.push({ label: '진단', icon: 'diag', act: 'diag' });
  return items;
}

export function dirMenu(r, c) {
  const items = [];
  if (c.sides > 1) items.push({ label: '반대쪽 패널에 열기', icon: 'open', act: 'openOther' });
  if (!r.mount) items.push({ label: '바로가기에서 빼기', icon: 'unpin', act: 'unpin' });
  return items;
}

export function sessMenu(r) {
  return [
    { label: '탭 연결…', icon: 'attach', act: 'attach' },
    { label: '이름 변경', icon: 'rename', key: 'Shift+F6', off: !!r.sess.ended, act: 'rename' },
    { label: '세션 종료', icon: 'end', act: 'end' },
  ];
}

// The question before a device leaves the account.
export function deleteQuestion(d) {
  return {
    title: '이 기기 삭제',
    lines: [d.name + ' 를 계정에서 지웁니다. 다시 실행하면 새 기기로 돌아옵니다.'],
    ok: '지우기',
  };
}

// What renaming a device to `typed` asks of the daemon: null when nothing is to be done.
export function renameCall(d, typed) {
  const name = String(typed || '').trim();
  if (!name || name === d.name) return null;
  return ['daemon.rename', [d.name, name]];
}
