// The diagnostics page's rules: path and end words, numbers and times, packet loss from the path
// checks, the traffic graph as SVG markup, the device's own events, one history line per
// connection, and the markup of the peer list, the now row and the history. Pure functions with
// the time passed in, so that node's test runner can check them; d.js wires them to the page.
import { E, A } from './parts.js';

export const LIVE_GRACE = 15000;
export const CONN_HOLD = 20000;
export const NEAR = 10000;
export const BLIP = 3000;
export const LAG = 40000;
export const EVERY = 2000;
export const POINTS = 150;

// ---- Words --------------------------------------------------------------------------------

// A path value as shown, and the badge style it gets.
export function pathWord(p) {
  if (p === undefined || p === null || p === '') return { text: '—', cls: 'plain' };
  if (p === 'p2p' || p === 'hole_punch') return { text: 'P2P', cls: 'accent' };
  if (p === 'lan' || p === 'hairpin') return { text: 'LAN', cls: 'plain' };
  if (p === 'relay') return { text: 'relay', cls: 'relay' };
  return { text: String(p), cls: 'plain' };
}

const ENDS = {
  closed_here: '이쪽이 닫음',
  closed_by_peer: '상대가 닫음',
  route_lost: '응답 없음',
  connected: '섰다',
};
export function endWord(e) {
  return Object.prototype.hasOwnProperty.call(ENDS, e) ? ENDS[e] : String(e ?? '');
}

const UP = new Set(['p2p', 'lan', 'hairpin', 'relay']);
export const isUp = (d) => !!d && UP.has(d.status);

// ---- Numbers and times --------------------------------------------------------------------

// Bytes per second in Mbps: no decimals from 100, one from 10, else two.
export function mbps(bps) {
  const v = ((Number(bps) || 0) * 8) / 1e6;
  // Decided on the rounded value, so that 99.96 reads 100 and not 100.0.
  if (Number(v.toFixed(1)) >= 100) return v.toFixed(0);
  if (Number(v.toFixed(2)) >= 10) return v.toFixed(1);
  return v.toFixed(2);
}

// A duration in ms: seconds rounded, minutes and hours cut.
export function durText(ms) {
  if (ms === null || ms === undefined || !Number.isFinite(Number(ms))) return '—';
  const s = Math.max(0, Math.round(Number(ms) / 1000));
  if (s < 60) return s + '초';
  if (s < 3600) return Math.floor(s / 60) + '분 ' + (s % 60) + '초';
  return Math.floor(s / 3600) + '시간 ' + Math.floor((s % 3600) / 60) + '분';
}

export function timeOfDay(t) {
  return new Date(t).toLocaleTimeString('ko-KR', { hour: '2-digit', minute: '2-digit', hour12: false });
}

// The local date of a time, as the key by which a day is remembered open or closed.
export function dayKey(t) {
  const d = new Date(t);
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
}

export function dayLabel(t, now) {
  const k = dayKey(t);
  if (k === dayKey(now)) return '오늘';
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  if (k === dayKey(y.getTime())) return '어제';
  return new Date(t).toLocaleDateString('ko-KR', { month: 'long', day: 'numeric', weekday: 'short' });
}

// ---- Packet loss --------------------------------------------------------------------------

// The checks lost on the current pair: walking back from the last point while the point before
// has the same tunnel and path and no more checks. {n, lost}, or null with fewer than two points
// or no check sent in that stretch.
export function lossOf(ring) {
  if (!ring || ring.length < 2) return null;
  const last = ring[ring.length - 1];
  let i = ring.length - 1;
  while (i > 0) {
    const prev = ring[i - 1];
    const cur = ring[i];
    if (prev.tun !== cur.tun || prev.path !== cur.path || (prev.checks || 0) > (cur.checks || 0)) break;
    i--;
  }
  const first = ring[i];
  const n = (last.checks || 0) - (first.checks || 0);
  if (n <= 0) return null;
  const answered = (last.answers || 0) - (first.answers || 0);
  return { n, lost: Math.max(0, n - answered) };
}

export function lossPct(l) {
  const p = (l.lost / l.n) * 100;
  return (p < 10 ? p.toFixed(1) : p.toFixed(0)) + '%';
}

// ---- The graph ----------------------------------------------------------------------------

export const G = { W: 900, H: 230, L: 44, R: 10, T: 18, B: 208 };
G.MID = (G.T + G.B) / 2;
G.HALF = (G.B - G.T) / 2;

// How far a rate rises from the middle line: log10(Mbps / 0.01) / 5 of the half height, 0 at
// 0.01 Mbps or less, capped at 1000 Mbps.
export function lift(bps) {
  const m = ((Number(bps) || 0) * 8) / 1e6;
  if (m <= 0.01) return 0;
  return (Math.min(1, Math.log10(m / 0.01) / 5)) * G.HALF;
}

// A scale label: kbps with "k" below 1 Mbps, Mbps with "M" below 1000, else Gbps with "G".
export function scaleLabel(m) {
  if (m < 1) return Math.round(m * 1000) + 'k';
  if (m < 1000) return Math.round(m) + 'M';
  return Math.round(m / 1000) + 'G';
}

// The series to draw: the peer's ring, or for the whole device the rings summed per tick.
export function series(sel, rings, every) {
  if (sel !== '*') return (rings[sel] || []).slice().sort((a, b) => a.t - b.t);
  const ticks = new Map();
  for (const ring of Object.values(rings)) {
    for (const p of ring || []) {
      const k = Math.round(p.t / every);
      const s = ticks.get(k) || { t: k * every, rx: 0, tx: 0 };
      s.rx += Number(p.rx) || 0;
      s.tx += Number(p.tx) || 0;
      ticks.set(k, s);
    }
  }
  return [...ticks.values()].sort((a, b) => a.t - b.t);
}

export function graphWindow(pts, every, points, now) {
  const span = every * points;
  const t1 = pts.length ? Math.max(pts[pts.length - 1].t, now - every) : now - every;
  return { t0: t1 - span, t1, span };
}

// Consecutive visible points at most 2.5 × every apart.
export function runsOf(pts, t0, t1, every) {
  const runs = [];
  let cur = null;
  for (const p of pts) {
    if (p.t < t0 || p.t > t1) continue;
    if (cur && p.t - cur[cur.length - 1].t <= 2.5 * every) cur.push(p);
    else runs.push((cur = [p]));
  }
  return runs;
}

// The stretches longer than 2.5 × every between the window's edges and the runs.
export function gapsOf(runs, t0, t1, every) {
  const gaps = [];
  let from = t0;
  for (const r of runs) {
    if (r[0].t - from > 2.5 * every) gaps.push([from, r[0].t]);
    from = r[r.length - 1].t;
  }
  if (t1 - from > 2.5 * every) gaps.push([from, t1]);
  return gaps;
}

// The event marks of a peer: tunnel and path changes between two points, and this device's
// route deaths; each {t, text}.
export function peerMarks(pts, deaths, hostEv, t0, t1) {
  const out = [];
  for (let i = 1; i < pts.length; i++) {
    const a = pts[i - 1];
    const b = pts[i];
    if (b.t < t0 || b.t > t1) continue;
    if (a.tun !== b.tun) out.push({ t: b.t, text: '연결됨 · ' + pathWord(b.path).text });
    else if (a.path !== b.path) out.push({ t: b.t, text: pathWord(a.path).text + ' → ' + pathWord(b.path).text });
  }
  for (const d of deaths) {
    if (d.t >= t0 && d.t <= t1) out.push({ t: d.t, text: deathWords(d, hostEv) });
  }
  return out.sort((a, b) => a.t - b.t);
}

export function hostMarks(hostEv, t0, t1) {
  return hostEv
    .filter((e) => e.start >= t0 && e.start <= t1)
    .map((e) => ({ t: e.start, text: e.name + (e.detail ? ' ' + e.detail : '') }))
    .sort((a, b) => a.t - b.t);
}

const f1 = (v) => Math.round(v * 10) / 10;

// The graph as SVG markup: o = {pts, every, points, now, marks}.
export function graphSVG(o) {
  const { pts, every, points, now } = o;
  const { t0, t1, span } = graphWindow(pts, every, points, now);
  const plotW = G.W - G.L - G.R;
  const x = (t) => f1(G.L + ((t - t0) / span) * plotW);
  const out = [`<svg class="dgraph" viewBox="0 0 ${G.W} ${G.H}" width="${G.W}" height="${G.H}" xmlns="http://www.w3.org/2000/svg">`];
  // The scale, the same above and below the middle line.
  for (const m of [0.1, 1, 10, 100, 1000]) {
    const dy = f1((Math.log10(m / 0.01) / 5) * G.HALF);
    for (const y of [f1(G.MID - dy), f1(G.MID + dy)]) {
      out.push(`<line class="grid" x1="${G.L}" x2="${G.W - G.R}" y1="${y}" y2="${y}"/>`);
      out.push(`<text class="ylab" x="${G.L - 4}" y="${f1(y + 3)}" text-anchor="end">${scaleLabel(m)}</text>`);
    }
  }
  out.push(`<line class="mid" x1="${G.L}" x2="${G.W - G.R}" y1="${G.MID}" y2="${G.MID}"/>`);
  out.push(`<text class="ylab" x="${G.L - 4}" y="${G.MID + 3}" text-anchor="end">${scaleLabel(0.01)}</text>`);
  for (let k = 0; k <= 5; k++) {
    const tx = x(t1 - k * 60000);
    out.push(`<text class="tlab" x="${tx}" y="${G.H - 6}" text-anchor="middle">${k === 0 ? '지금' : '-' + k + '분'}</text>`);
  }
  const runs = runsOf(pts, t0, t1, every);
  for (const [a, b] of gapsOf(runs, t0, t1, every)) {
    const w = f1(x(b) - x(a));
    out.push(`<rect class="gap" x="${x(a)}" y="${G.T}" width="${w}" height="${G.B - G.T}"/>`);
    if (runs.length && w > 90) {
      out.push(`<text class="gaplab" x="${f1((x(a) + x(b)) / 2)}" y="${G.MID - 6}" text-anchor="middle">터널 없음</text>`);
    }
  }
  for (const r of runs) {
    const rx = r.map((p) => `L${x(p.t)},${f1(G.MID - lift(p.rx))}`).join('');
    const tx = r.map((p) => `L${x(p.t)},${f1(G.MID + lift(p.tx))}`).join('');
    const a = x(r[0].t);
    const b = x(r[r.length - 1].t);
    out.push(`<path class="rx" d="M${a},${G.MID}${rx}L${b},${G.MID}Z"/>`);
    out.push(`<path class="tx" d="M${a},${G.MID}${tx}L${b},${G.MID}Z"/>`);
  }
  out.push(`<text class="side" x="${G.W - G.R - 2}" y="${G.T + 10}" text-anchor="end">받기</text>`);
  out.push(`<text class="side" x="${G.W - G.R - 2}" y="${G.B - 4}" text-anchor="end">보내기</text>`);
  (o.marks || []).forEach((m, i) => {
    if (m.t < t0 || m.t > t1) return;
    const mx = x(m.t);
    out.push(`<line class="mark" x1="${mx}" x2="${mx}" y1="${G.T}" y2="${G.B}"/>`);
    out.push(`<text class="marklab" x="${f1(mx + 3)}" y="${G.T + 10 + (i % 4) * 12}">${E(m.text)}</text>`);
  });
  if (!runs.length) {
    out.push(`<text class="none" x="${f1(G.L + plotW / 2)}" y="${G.MID + 24}" text-anchor="middle">최근 5분에 이 피어와 터널이 없었습니다</text>`);
  }
  out.push('</svg>');
  return out.join('');
}

// ---- Device events ------------------------------------------------------------------------

// The new interface and address of a network move: the text after the arrow up to ";", without
// the part from "via", "=" shown as a blank. Empty when nothing follows the arrow.
export function moveTarget(detail) {
  const s = String(detail || '');
  const at = s.indexOf('→');
  if (at < 0) return '';
  let rest = s.slice(at + 1);
  const semi = rest.indexOf(';');
  if (semi >= 0) rest = rest.slice(0, semi);
  const via = rest.indexOf('via');
  if (via >= 0) rest = rest.slice(0, via);
  return rest.replace(/=/g, ' ').replace(/\s+/g, ' ').trim();
}

const SLEEP_IN = new Set(['standby_in', 'suspend']);
const SLEEP_OUT = new Set(['standby_out', 'resumed', 'wake']);

// The device's own events from its host records: {name, start, end (null while open), detail,
// open}, newest first. own is this device's id (its route deaths turn a server outage into an
// internet outage).
export function hostRows(records, own, now) {
  const host = (records || []).filter((r) => r.kind === 'host').slice().sort((a, b) => a.t - b.t);
  const out = [];
  let sleep = null;       // the sleep open now
  let lastSleep = null;   // the sleep closed last
  let outage = null;      // the server outage open now
  let net = null;         // the internet outage open now
  let woke = -Infinity;   // the last wake or network move
  for (const r of host) {
    const t = r.t;
    if (sleep) {
      if (SLEEP_OUT.has(r.what)) {
        sleep.end = t;
        lastSleep = sleep;
        sleep = null;
        woke = t;
      }
      continue;
    }
    if (SLEEP_IN.has(r.what)) {
      if (lastSleep && lastSleep.end !== null && t - lastSleep.end <= NEAR) {
        sleep = lastSleep;
        sleep.end = null;
      } else {
        sleep = { name: '절전', start: t, end: null, detail: '' };
        out.push(sleep);
      }
      if (outage) out.splice(out.indexOf(outage), 1);
      outage = null;
    } else if (r.what === 'net_move') {
      const to = moveTarget(r.detail);
      if (to) {
        if (net) net.end = t;
        net = null;
        out.push({ name: '망 이동', start: t, end: t, detail: '→ ' + to });
      } else if (!net) {
        net = { name: '인터넷 끊김', start: t, end: null, detail: '' };
        out.push(net);
      }
      woke = t;
    } else if (r.what === 'signal_lost') {
      if (!outage) {
        outage = { name: '서버 끊김', start: t, end: null, detail: '', tail: t - woke <= NEAR };
        out.push(outage);
      }
    } else if (r.what === 'signal_back') {
      if (outage) {
        outage.end = t;
        if (outage.tail && t - outage.start < BLIP) out.splice(out.indexOf(outage), 1);
        outage = null;
      }
    }
  }
  const deaths = (records || []).filter((r) => r.kind === 'death' && r.by === own && r.cause === 'route_lost');
  for (const e of out) {
    e.open = e.end === null;
    const end = e.open ? now : e.end;
    if (e.name === '서버 끊김' && deaths.some((d) => d.t >= e.start && d.t <= end + LAG)) e.name = '인터넷 끊김';
    delete e.tail;
  }
  return out.sort((a, b) => b.start - a.start);
}

// The cause of a lost route at t: the first device event (newest first) that covers it.
export function causeAt(t, hostEv, now = Date.now()) {
  for (const e of hostEv) {
    const end = e.end === null || e.end === undefined ? now : e.end;
    if (e.name === '절전' && t >= e.start && t <= end + LAG) return e.name;
    if (e.name === '망 이동' && t >= e.start && t <= e.start + LAG) return e.name;
    if (e.name === '인터넷 끊김' && t >= e.start && t <= end + LAG) return e.name;
  }
  return '응답 없음';
}

// The words of a death record: a lost route with its cause, else the end word.
export function deathWords(d, hostEv, now) {
  if (d.cause === 'route_lost') return '끊김 — ' + causeAt(d.t, hostEv, now);
  return endWord(d.cause);
}

// ---- History of a peer --------------------------------------------------------------------

const iceOk = (r) => r.kind === 'ice' && r.result && r.result.ok;
const iceBad = (r) => r.kind === 'ice' && !(r.result && r.result.ok);
const pathsOf = (v) => (Array.isArray(v) ? v : v ? [v] : []);

// One line per connection, newest first: {tun, start, dur (null: none), paths, down, up, end,
// bad, live}. o = {recs, own, ring, hostEv, every, now}.
export function rows(o) {
  const { own, hostEv, every, now } = o;
  const ring = o.ring || [];
  const all = (o.recs || []).slice().sort((a, b) => a.t - b.t);
  const mine = all.filter((r) => r.by === own);
  const lines = [];
  const byTun = new Map();
  for (const r of mine) {
    if (r.kind !== 'tunnel') continue;
    const life = Number(r.life) || 0;
    const lost = r.end === 'route_lost';
    const line = {
      tun: r.tun, start: r.t - life, dur: life, paths: pathsOf(r.paths), down: r.peak_down, up: r.peak_up,
      end: lost ? '끊김 — ' + causeAt(r.t, hostEv, now) : endWord(r.end), bad: lost, live: false,
    };
    lines.push(line);
    byTun.set(r.tun, line);
  }
  // Tunnels without a closing record: live, or ended without a word.
  const last = ring.length ? ring[ring.length - 1] : null;
  const open = new Map();
  for (const r of mine) {
    if (!r.tun || byTun.has(r.tun) || r.kind === 'host' || iceBad(r)) continue;
    let w = open.get(r.tun);
    if (!w) {
      w = { tun: r.tun, start: r.t, newest: r.t, paths: [], dead: false, end: '', heals: 0, causes: new Map(), deathCause: '' };
      open.set(r.tun, w);
    }
    w.newest = Math.max(w.newest, r.t);
    if (r.kind === 'ice') {
      w.start = Math.min(w.start, r.t - (Number(r.result.ms) || 0));
      w.paths.push(...pathsOf(r.result.path));
      if (w.dead) {
        w.dead = false;
        w.heals++;
        w.causes.set(w.deathCause, (w.causes.get(w.deathCause) || 0) + 1);
        w.end = '지금 살아 있음';
      }
    } else if (r.kind === 'switch') {
      w.paths.push(...pathsOf(r.path));
    } else if (r.kind === 'death') {
      w.dead = true;
      w.deathCause = r.cause === 'route_lost' ? causeAt(r.t, hostEv, now) : endWord(r.cause);
      w.end = deathWords(r, hostEv, now);
    }
  }
  for (const w of open.values()) {
    const live = (last && last.tun === w.tun && now - last.t <= 3 * every + LIVE_GRACE) || now - w.newest <= LIVE_GRACE;
    let end = w.end;
    if (!live && !w.dead) end = '끝남 — 끝난 때의 기록 없음';
    else if (!end) end = '지금 살아 있음';
    if (w.heals && !w.dead) {
      const causes = [...w.causes.entries()].sort((a, b) => b[1] - a[1]).map(([c, n]) => c + ' ' + n);
      end += ' · ' + w.heals + '번 끊겼다 다시 이어짐' + (causes.length ? ' · ' + causes.join(' · ') : '');
    }
    const line = { tun: w.tun, start: w.start, dur: live ? now - w.start : null, paths: w.paths, end, bad: w.dead, live };
    lines.push(line);
    byTun.set(w.tun, line);
  }
  for (const r of mine) {
    if (!iceBad(r) || (r.tun && byTun.has(r.tun))) continue;
    const e = r.result ? r.result.end : '';
    lines.push({
      tun: r.tun, start: r.t - (Number(r.result && r.result.ms) || 0), dur: null, paths: pathsOf(r.result && r.result.path),
      end: '연결 실패' + (e && e !== 'failed' ? ' — ' + endWord(e) : ''), bad: true, live: false, failed: true,
    });
  }
  // Peaks: the closing record's, the rate caps of that tunnel and the ring's.
  for (const line of lines) {
    if (line.failed) continue;
    let down = Number(line.down) || 0;
    let up = Number(line.up) || 0;
    for (const r of all) {
      if (r.kind !== 'cap' || r.tun !== line.tun) continue;
      const receive = r.by === own ? r.dir === 'down' : r.dir === 'up';
      if (receive) down = Math.max(down, Number(r.rate) || 0);
      else up = Math.max(up, Number(r.rate) || 0);
    }
    for (const p of ring) {
      if (p.tun !== line.tun) continue;
      down = Math.max(down, Number(p.rx_peak) || 0);
      up = Math.max(up, Number(p.tx_peak) || 0);
    }
    line.down = down || null;
    line.up = up || null;
  }
  return lines.sort((a, b) => b.start - a.start);
}

// The distinct path words of a line in their order.
export function pathsText(paths) {
  const seen = [];
  for (const p of paths || []) {
    const w = pathWord(p).text;
    if (!seen.includes(w)) seen.push(w);
  }
  return seen.length ? seen.join(' → ') : '—';
}

export function peakText(down, up) {
  return '↓ ' + (down ? mbps(down) : '—') + ' ↑ ' + (up ? mbps(up) : '—');
}

// ---- Markup -------------------------------------------------------------------------------

export function selfOf(model) {
  return ((model && model.devices) || []).find((d) => d.self) || null;
}
export function peersOf(model) {
  return ((model && model.devices) || []).filter((d) => !d.self);
}

export function titleOf(model, sel) {
  const me = selfOf(model);
  let t = 'vantrel 진단 — ' + (me ? me.name : '');
  if (sel !== '*') {
    const p = peersOf(model).find((d) => d.device_id === sel);
    t += ' · ' + (p ? p.name : sel);
  }
  return t;
}

// The left column: the peers, the whole device, and the log export.
export function sideHTML(model, sel, logMsg) {
  const out = ['<div class="dhead">피어</div>'];
  for (const d of peersOf(model)) {
    const up = isUp(d);
    const dot = up ? 'up' : d.online ? 'on' : 'off';
    const word = up ? pathWord(d.status).text : d.online ? '—' : '꺼짐';
    out.push(`<div class="drow${d.device_id === sel ? ' sel' : ''}" data-peer="${A(d.device_id)}">` +
      `<span class="pdot ${dot}"></span><span class="dname">${E(d.name)}</span><span class="dword">${E(word)}</span></div>`);
  }
  out.push('<div class="dhead">이 기기 전체</div>');
  out.push(`<div class="drow${sel === '*' ? ' sel' : ''}" data-peer="*"><span class="pdot all"></span><span class="dname">기기 사건</span></div>`);
  out.push('<div class="dhead">로그</div>');
  out.push('<button type="button" id="logbtn" class="dbtn">폴더 열기</button>');
  out.push(`<div id="logmsg">${logMsg || ''}</div>`);
  return out.join('');
}

// The log export's message (markup) from its answer.
export function exportMsg(a) {
  if (!a || !a.daemon) return E('데몬 로그를 못 가져왔습니다 — 창 로그만 있습니다');
  const dir = `<span class="ddir" title="${A(a.dir)}">이 폴더에</span>`;
  if (a.diag > 0) return E('로그와 진단 기록(지금까지)을 ') + dir + E(' 담았습니다');
  return E('로그(지금까지)를 ') + dir + E(' 담았습니다');
}

// The connect button's state for a peer that is not up: {text, disabled} or null (no button).
// pressed is when the person pressed it (0: not).
export function connectState(d, pressed, now) {
  if (!d || isUp(d)) return null;
  if (d.can_close || (pressed && now - pressed < CONN_HOLD)) return { text: '연결 중…', disabled: true };
  return { text: '연결', disabled: !d.can_open };
}

// The now row. o = {model, sel, ring, now, pressed, connErr}.
export function nowHTML(o) {
  const me = selfOf(o.model);
  if (o.sel === '*') {
    return `<span class="nname">이 기기 전체</span><span class="ndim"> — ${E(me ? me.name : '')}</span>` +
      '<span class="nnote">그래프는 모든 피어의 합</span>';
  }
  const d = peersOf(o.model).find((x) => x.device_id === o.sel);
  if (!d) return `<span class="nname">${E(o.sel)}</span>`;
  const up = isUp(d);
  const ring = o.ring || [];
  const last = ring.length ? ring[ring.length - 1] : null;
  const badge = pathWord(d.status);
  const out = [`<span class="nname">${E(d.name)}</span>`,
    `<span class="badge ${badge.cls}">${E(d.short_label || d.status_label || '—')}</span>`];
  const rtt = up && last && last.rtt !== undefined && last.rtt !== null ? Math.round(last.rtt) + ' ms' : '—';
  out.push(`<span class="nk">RTT</span><span class="nv" id="nrtt">${rtt}</span>`);
  const loss = lossOf(ring);
  if (loss && loss.lost > 0) {
    const tip = '최근 5분 · 길 점검 packet ' + loss.n + '개 중 ' + loss.lost + '개가 응답 없음';
    out.push(`<span class="nk" title="${A(tip)}">packet 손실</span><span class="nv warn" id="nloss" title="${A(tip)}">${lossPct(loss)}</span>`);
  }
  const since = d.since ? Date.parse(d.since) : NaN;
  if (up && Number.isFinite(since)) {
    out.push(`<span class="nk">연결된 지</span><span class="nv">${durText(o.now - since)}</span>`);
  }
  if (up && last) {
    out.push(`<span class="nk">지금</span><span class="nv" id="nrate">↓ ${mbps(last.rx)} ↑ ${mbps(last.tx)} Mbps</span>`);
  }
  const c = connectState(d, o.pressed, o.now);
  if (c) {
    out.push(`<button type="button" id="connbtn" class="dbtn"${c.disabled ? ' disabled' : ''}>${c.text}</button>`);
    if (o.connErr) out.push(`<span class="nerr">${E(o.connErr)}</span>`);
  }
  return out.join('');
}

// The history list: lines grouped by day, the newest day open unless the person chose.
// o = {sel, lines (rows or hostRows), days, now, on, err}.
export function historyHTML(o) {
  const peer = o.sel !== '*';
  const out = [];
  if (!o.lines.length && o.on) out.push(`<div class="hempty">${peer ? '이 피어와의 기록이 없습니다.' : '기록된 사건이 없습니다.'}</div>`);
  const groups = [];
  for (const l of o.lines) {
    const k = dayKey(l.start);
    if (!groups.length || groups[groups.length - 1].key !== k) groups.push({ key: k, t: l.start, lines: [] });
    groups[groups.length - 1].lines.push(l);
  }
  groups.forEach((g, i) => {
    const openDay = Object.prototype.hasOwnProperty.call(o.days || {}, g.key) ? o.days[g.key] : i === 0;
    out.push(`<div class="hday" data-day="${A(g.key)}">${openDay ? '▾' : '▸'} ${E(dayLabel(g.t, o.now))} · ${g.lines.length}줄</div>`);
    if (!openDay) return;
    out.push(`<table class="htab${peer ? '' : ' host'}"><thead><tr>` +
      (peer ? '<th>시작</th><th>지속</th><th>길</th><th>사용 최고치 (Mbps)</th><th>끝난 까닭</th>' : '<th>시작</th><th>지속</th><th>사건</th>') +
      '</tr></thead><tbody>');
    for (const l of g.lines) {
      if (peer) {
        out.push(`<tr><td>${E(timeOfDay(l.start))}</td><td>${E(durText(l.dur))}</td><td>${E(pathsText(l.paths))}</td>` +
          `<td>${E(l.failed ? '—' : peakText(l.down, l.up))}</td><td${l.bad ? ' class="warn"' : ''}>${E(l.end)}</td></tr>`);
      } else {
        const dur = l.end === l.start && !l.open ? null : (l.open ? o.now : l.end) - l.start;
        out.push(`<tr><td>${E(timeOfDay(l.start))}</td><td>${E(durText(dur) + (l.open ? ' · 지금도' : ''))}</td>` +
          `<td>${E(l.name + (l.detail ? ' ' + l.detail : ''))}</td></tr>`);
      }
    }
    out.push('</tbody></table>');
  });
  if (o.err) out.push(`<div class="herr">${E('기록을 끝까지 못 읽었습니다: ' + o.err)}</div>`);
  return out.join('');
}

export const HISTORY_HEAD = {
  peer: '이력 — 연결마다 한 줄',
  all: '사건 — 절전 · 망 이동 · 인터넷 끊김 · 서버 끊김',
};
export const REC_OFF = '진단 기록이 꺼져 있습니다 — 설정 창 「진단 기록」에서 켭니다. 그래프(최근 5분)는 꺼져 있어도 보입니다.';

// ---- The speed test -----------------------------------------------------------------------

export const PROBE_TIP = '방향마다 최대 10초 · 30MB';
export const RELAY_ASK = '지금 길은 <b>relay</b> 입니다. 방향마다 최대 10초 · 30MB 를 흘리고, 그동안 다른 통신이 느려집니다.';

// One direction's result: "받기 약 12.3 Mbps 이상".
export function probeText(dir, r) {
  const head = dir === 'down' ? '받기' : '보내기';
  if (!r) return head + ' 측정 중…';
  return head + ' ' + (r.rough ? '약 ' : '') + mbps(r.rate) + ' Mbps' + (r.capped ? ' 이상' : '');
}

// Whether the speed test asks first (the peer is on the relay).
export const probeAsks = (d) => !!d && d.status === 'relay';
