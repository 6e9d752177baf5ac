// The remote desktop tab's rules that need no page: the region arithmetic the host applies too,
// view generations, the wheel's zoom ladder, drag velocity and glide, the pointer picture's
// shrink factor, pointer positions on the host's screen, wheel remainders, key codes and the
// modifier sync, the codec string of a keyframe, and the texts.

export const RD_SPAN = 65536;
export const RD_ZOOM_OVER = 4;
export const RD_ZOOM_STEPS = [0.5, 1 / 1.5, 0.8, 1, 1.25, 1.5, 2, 3, 4, 6, 8];
export const RD_PAN_OVER = 1.6;
export const RD_PAN_LEAD_MS = 150;
export const RD_PAN_PAD = 0.15;
export const RD_FLING_TAU = 300;
export const RD_FLING_MIN = 0.05;
export const RD_VEL_MS = 80;
export const RD_CURSOR_STD = 32;
export const RD_GEN_MOD = 128;
export const RD_VMAP_MAX = 32;
export const RD_FRAME_US = 33333;
export const RD_MODS = ['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight',
  'MetaLeft', 'MetaRight', 'CapsLock', 'NumLock', 'Lang1', 'Lang2'];

const clamp = (v, lo, hi) => Math.min(hi, Math.max(v, lo));

// ---- Region arithmetic ------------------------------------------------------------------

// Whether an rd.size payload has all four sizes.
export function rdSizeKnown(z) {
  return !!z && z.w > 0 && z.h > 0 && z.ow > 0 && z.oh > 0;
}

// A region's height-to-width ratio on the scale: (oh × w) ÷ (ow × h), 1 while unknown.
export function rdA(z) {
  return rdSizeKnown(z) ? (z.oh * z.w) / (z.ow * z.h) : 1;
}

// A region start on one axis: centred when it is the screen or wider, else kept on the screen.
export function rdAxis(pos, size) {
  if (size >= RD_SPAN) return (RD_SPAN - size) / 2;
  return clamp(pos, 0, RD_SPAN - size);
}

// The whole screen in view.
export function rdLargest(z) {
  return Math.ceil(RD_SPAN * Math.max(1, 1 / rdA(z)));
}

// The narrowest region the host sends: one screen pixel per encoded pixel.
export function rdSmallestRegion(z) {
  return rdSizeKnown(z) && z.ow < z.w ? Math.floor((z.ow * RD_SPAN) / z.w) : RD_SPAN;
}

// The narrowest target: the page zooms four times further by itself.
export function rdSmallestTarget(z) {
  return rdSizeKnown(z) ? Math.ceil(rdSmallestRegion(z) / RD_ZOOM_OVER) : RD_SPAN;
}

// The region that fills the tab, centred: the one the host opens with.
export function rdCover(z) {
  const A = rdA(z);
  const s = Math.trunc(RD_SPAN * Math.min(1, 1 / A));
  return { x: Math.trunc((RD_SPAN - s) / 2), y: Math.trunc((RD_SPAN - Math.round(s * A)) / 2), s };
}

// A target made legal: its width between the narrowest target and the whole screen, placed.
export function rdClampView(t, z) {
  const A = rdA(z);
  const hi = rdLargest(z);
  const s = Math.min(hi, Math.max(Math.round(t.s), Math.min(rdSmallestTarget(z), hi)));
  return { x: Math.round(rdAxis(t.x, s)), y: Math.round(rdAxis(t.y, s * A)), s };
}

// The region to ask the host for so that it holds the target: widened by `over`, its centre
// moved by `lead` within the widening.
export function rdServerView(t, z, over = 1, lead = null) {
  const A = rdA(z);
  const hi = rdLargest(z);
  const s = Math.min(hi, Math.max(Math.round(t.s * over), Math.min(rdSmallestRegion(z), hi)));
  const mx = Math.max((s - t.s) / 2, 0);
  const my = mx * A;
  const cx = t.x + t.s / 2 + clamp(lead ? lead.x : 0, -mx, mx);
  const cy = t.y + (t.s * A) / 2 + clamp(lead ? lead.y : 0, -my, my);
  return { x: Math.round(rdAxis(cx - s / 2, s)), y: Math.round(rdAxis(cy - (s * A) / 2, s * A)), s };
}

// Whether region r holds the rectangle {x0, y0, x1, y1} on the scale.
export function rdHolds(r, box, A) {
  return r.x <= box.x0 && r.y <= box.y0 && r.x + r.s >= box.x1 && r.y + r.s * A >= box.y1;
}

// A region as a rectangle, optionally widened by `pad` of its size on each side, though not past
// a screen edge that the region itself stays inside.
export function rdRect(t, A, pad = 0) {
  const w = t.s;
  const h = t.s * A;
  let x0 = t.x - pad * w;
  let y0 = t.y - pad * h;
  let x1 = t.x + w + pad * w;
  let y1 = t.y + h + pad * h;
  if (t.x >= 0) x0 = Math.max(x0, 0);
  if (t.y >= 0) y0 = Math.max(y0, 0);
  if (t.x + w <= RD_SPAN) x1 = Math.min(x1, RD_SPAN);
  if (t.y + h <= RD_SPAN) y1 = Math.min(y1, RD_SPAN);
  return { x0, y0, x1, y1 };
}

export function rdSameView(a, b) {
  return !!a && !!b && a.x === b.x && a.y === b.y && a.s === b.s;
}

// ---- Generations ------------------------------------------------------------------------

export const rdNextGen = (g) => (g + 1) % RD_GEN_MOD;

// Notes a sent request: the generation goes to the end of the map (sending order), the oldest
// entries go while there are more than 32.
export function rdVmapPut(vmap, g, region) {
  vmap.delete(g);
  vmap.set(g, region);
  while (vmap.size > RD_VMAP_MAX) vmap.delete(vmap.keys().next().value);
}

// A frame of generation g was drawn: its region, with every entry sent before it dropped (frames
// come in order), or null when the map no longer holds it.
export function rdVmapShown(vmap, g) {
  if (!vmap.has(g)) return null;
  for (const k of [...vmap.keys()]) {
    if (k === g) break;
    vmap.delete(k);
  }
  return vmap.get(g);
}

// ---- Wheel zoom -------------------------------------------------------------------------

// The zoom ladder's widths, zoomed out first.
export function rdLadder(z) {
  const cover = rdCover(z).s;
  const hi = rdLargest(z);
  const lo = rdSmallestTarget(z);
  const out = [];
  if (hi > cover * 1.02) out.push(hi);
  for (const f of RD_ZOOM_STEPS) {
    const s = Math.round(cover / f);
    if (s >= lo && s < hi / 1.02) out.push(s);
  }
  return out;
}

// The width after `n` wheel steps from width `s` (n > 0 zooms in), limited to the ladder's ends;
// from between two entries the first step lands on the nearest one in that direction.
export function rdLadderStep(ladder, s, n) {
  if (!ladder.length || !n) return s;
  let i = ladder.findIndex((v) => Math.abs(v - s) <= s * 0.01);
  if (i < 0) {
    if (n > 0) {
      i = ladder.findIndex((v) => v < s);
      if (i < 0) return s;
      i += n - 1;
    } else {
      i = -1;
      ladder.forEach((v, k) => { if (v > s) i = k; });
      if (i < 0) return s;
      i += n + 1;
    }
  } else {
    i += n;
  }
  return ladder[clamp(i, 0, ladder.length - 1)];
}

// Wheel movement in wheel units added to a remainder: {steps (whole 120s), rest}.
export function rdWheelSteps(acc, add) {
  const sum = acc + add;
  const steps = Math.trunc(sum / 120);
  return { steps, rest: sum - steps * 120 };
}

// The new target after a zoom to width ns, keeping the remote point p still.
export function rdZoomAt(t, p, ns) {
  return { x: p.x - ((p.x - t.x) * ns) / t.s, y: p.y - ((p.y - t.y) * ns) / t.s, s: ns };
}

// ---- Drag and glide ---------------------------------------------------------------------

// Keeps the last 160 ms of pointer points (at least two).
export function rdTrack(points, p) {
  points.push(p);
  while (points.length > 2 && p.t - points[0].t > 160) points.shift();
  return points;
}

// The release velocity over the last 80 ms: {vx, vy} in scale units per ms against the pointer's
// movement, and px in screen pixels per ms; null with fewer than two points or a stale last one.
// pw, ph: the picture's size on the page; t: the target; A: the ratio.
export function rdVelocity(points, now, pw, ph, t, A) {
  if (points.length < 2) return null;
  const last = points[points.length - 1];
  if (now - last.t > RD_VEL_MS) return null;
  let first = points.findIndex((q) => last.t - q.t <= RD_VEL_MS);
  if (first === points.length - 1) first = points.length - 2;
  const a = points[first];
  const dt = last.t - a.t;
  if (dt <= 0) return null;
  const dx = last.x - a.x;
  const dy = last.y - a.y;
  return {
    vx: (-dx / pw) * (t.s / dt),
    vy: (-dy / ph) * ((t.s * A) / dt),
    px: Math.hypot(dx, dy) / dt,
  };
}

// One glide step of dt ms (at most 50): the moved and limited target, the speeds left (an axis
// stopped by the limit loses its speed, both shrink by e^(−dt/300)) and the speed in screen
// pixels per ms.
export function rdGlideStep(t, v, dt, z, pw, ph) {
  const A = rdA(z);
  dt = Math.min(dt, 50);
  const want = { x: t.x + v.vx * dt, y: t.y + v.vy * dt, s: t.s };
  const nt = rdClampView(want, z);
  const f = Math.exp(-dt / RD_FLING_TAU);
  const vx = Math.abs(nt.x - Math.round(want.x)) > 0.5 ? 0 : v.vx * f;
  const vy = Math.abs(nt.y - Math.round(want.y)) > 0.5 ? 0 : v.vy * f;
  const px = Math.hypot((vx / t.s) * pw, (vy / (t.s * A)) * ph);
  return { t: nt, v: { vx, vy, px } };
}

// ---- Pointer shape ----------------------------------------------------------------------

// Width and height from a PNG's header (bytes 16 to 23), or null.
export function rdPngSize(bytes) {
  if (!bytes || bytes.length < 24) return null;
  const u = (i) => ((bytes[i] << 24) | (bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3]) >>> 0;
  return { w: u(16), h: u(20) };
}

// The shrink factor of a pointer picture {w, h} sent at host scale s, for a picture whose fit box
// is fitW CSS pixels wide showing target width ts of a screen w pixels wide. Ordinary pointers stay
// at this machine's size; a large one follows the picture but never below 32 logical pixels.
export function rdCursorK(pic, s, fitW, screenW, ts) {
  if (!pic || !(fitW > 0) || !(screenW > 0) || !(ts > 0)) return 1;
  s = s > 0 ? s : 1;
  const scale = fitW / ((screenW * ts) / RD_SPAN);
  const big = Math.max(pic.w, pic.h) / s;
  if (big <= RD_CURSOR_STD) return 1;
  const k = Math.min(1, Math.max(scale * s, RD_CURSOR_STD / big));
  return Math.max(1, Math.round(k * 32)) / 32;
}

// How a pointer picture is drawn for factor k: {w, h, hx, hy, same} (same: the PNG as it is).
export function rdCursorDraw(pic, hx, hy, s, k) {
  const sp = (s > 0 ? s : 1) / k;
  if (sp === 1) return { w: pic.w, h: pic.h, hx, hy, same: true };
  const w = Math.max(1, Math.round(pic.w / sp));
  const h = Math.max(1, Math.round(pic.h / sp));
  return { w, h, hx: clamp(Math.round(hx / sp), 0, w - 1), hy: clamp(Math.round(hy / sp), 0, h - 1), same: false };
}

// ---- Positions and wheel ----------------------------------------------------------------

// Where the picture lies in a box (contain): {k, ox, oy, pw, ph}, or null.
export function rdFit(bw, bh, W, H) {
  if (!(bw > 0) || !(bh > 0) || !(W > 0) || !(H > 0)) return null;
  const k = Math.min(bw / W, bh / H);
  const pw = W * k;
  const ph = H * k;
  return { k, ox: (bw - pw) / 2, oy: (bh - ph) / 2, pw, ph };
}

// A pointer at (cx, cy) on the page as a host position: the canvas's frame size W × H, its box on
// the page (with any transform), the window where the picture shows, the drawn region vs and the
// ratio A. {x, y, inside}, or null without a position.
export function rdPos(W, H, box, win, vs, A, cx, cy) {
  if (!(W > 0) || !(H > 0) || !box || !(box.width > 0) || !(box.height > 0)) return null;
  const s = Math.min(box.width / W, box.height / H);
  const px = (cx - box.left - (box.width - W * s) / 2) / s;
  const py = (cy - box.top - (box.height - H * s) / 2) / s;
  let inside = px >= 0 && px < W && py >= 0 && py < H;
  if (win) inside = inside && cx >= win.left && cx < win.right && cy >= win.top && cy < win.bottom;
  const nx = vs.x + ((clamp(Math.floor(px), 0, W - 1) + 0.5) * vs.s) / W;
  const ny = vs.y + ((clamp(Math.floor(py), 0, H - 1) + 0.5) * vs.s * A) / H;
  if (nx < 0 || nx > RD_SPAN || ny < 0 || ny > RD_SPAN) inside = false;
  return { x: clamp(Math.floor(nx), 0, RD_SPAN - 1), y: clamp(Math.floor(ny), 0, RD_SPAN - 1), inside };
}

// Wheel units per reported unit by deltaMode: pixels, lines, pages.
export const RD_WHEEL_UNITS = [1.2, 40, 360];

// A wheel event added to the remainders {wx, wy}: {dy, dx} to send (whole units, toward 0), or
// null when both are 0. The remainders keep the rest.
export function rdWheel(rem, ev) {
  const u = RD_WHEEL_UNITS[ev.deltaMode] || 1.2;
  rem.wy += -ev.deltaY * u;
  rem.wx += ev.deltaX * u;
  const dy = Math.trunc(rem.wy);
  const dx = Math.trunc(rem.wx);
  if (!dy && !dx) return null;
  rem.wy -= dy;
  rem.wx -= dx;
  return { dy, dx };
}

// ---- Keys -------------------------------------------------------------------------------

// The position code a key event sends, or ''.
export function rdKeyCode(ev) {
  if (ev.key === 'HangulMode') return 'Lang1';
  if (ev.key === 'HanjaMode') return 'Lang2';
  if (ev.code) return ev.code;
  if (['Shift', 'Control', 'Alt', 'Meta'].includes(ev.key)) return ev.key + (ev.location === 2 ? 'Right' : 'Left');
  return '';
}

export const rdIsMod = (code) => RD_MODS.includes(code);

// The key events that bring the host's Shift, Control and Alt in step with the event's modifier
// state; `keys` (the held codes) is updated.
export function rdSyncMods(keys, ev) {
  const out = [];
  for (const [name, on] of [['Shift', ev.shiftKey], ['Control', ev.ctrlKey], ['Alt', ev.altKey]]) {
    const l = name + 'Left';
    const r = name + 'Right';
    if (on && !keys.has(l) && !keys.has(r)) {
      keys.add(l);
      out.push({ t: 'k', c: l, d: true });
    } else if (!on) {
      for (const c of [l, r]) {
        if (keys.has(c)) {
          keys.delete(c);
          out.push({ t: 'k', c, d: false });
        }
      }
    }
  }
  return out;
}

// The Ctrl+Alt chord: {chord, release} after a key event (down or up) with code `code`, the
// event's ctrlKey/altKey state and the chord so far. release: the grab is to be let go.
export function rdChord(chord, ev, down) {
  const ca = /^(Control|Alt)(Left|Right)$/.test(ev.code || '') || ev.key === 'Control' || ev.key === 'Alt';
  if (down) {
    if (!ca) return { chord: false, release: false };
    return { chord: chord || (ev.ctrlKey && ev.altKey), release: false };
  }
  if (ca && chord) return { chord: false, release: true };
  return { chord, release: false };
}

// ---- Video ------------------------------------------------------------------------------

// The codec string of a keyframe from its sequence parameter set (start positions 0 to 257), or ''.
export function rdCodec(b) {
  const hx = (v) => v.toString(16).padStart(2, '0');
  for (let i = 0; i <= 257 && i + 6 < b.length; i++) {
    if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 1 && (b[i + 3] & 31) === 7) {
      return 'avc1.' + hx(b[i + 4]) + hx(b[i + 5]) + hx(b[i + 6]);
    }
  }
  return '';
}

// Base64 to bytes by hand, for pages without Uint8Array.fromBase64.
export function rdB64(s) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(s);
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The fingerprint of a device's route: its word, tunnel addresses and connection time.
export function rdRouteFp(d) {
  return [d.status || '', d.la || '', d.ra || '', d.sinceAt || 0].join('|');
}

// Whether a new box size differs from the old by more than 2 % on an axis (0 is ignored).
export function rdBoxChanged(box, w, h) {
  if (!box || !w || !h) return false;
  return Math.abs(w - box.bw) > box.bw * 0.02 || Math.abs(h - box.bh) > box.bh * 0.02;
}

// ---- Texts ------------------------------------------------------------------------------

export const RD_ICON = '💻';
export const RD_NAME = '원격 데스크탑';
export const RD_SID = (dev) => dev + ':@rd';

const STATUS = {
  open: ['붙는 중…', ''],
  up: ['화면을 기다리는 중…', ''],
  nocodec: ['이 창은 영상을 풀 수 없습니다', 'WebCodecs 가 없는 판입니다'],
  capture: ['저쪽 화면을 잡을 수 없습니다', '잠금·로그인 화면과 관리자 확인 창이 떠 있을 수 있습니다 — 탭을 닫고 다시 열면 다시 붙습니다'],
  lost: ['연결이 끊겼습니다', '탭을 닫고 다시 열면 다시 붙습니다'],
  busy: ['다른 기기가 이 화면을 사용하고 있습니다', '그 기기에서 원격 데스크탑을 닫은 뒤 탭을 닫고 다시 여십시오'],
  error: ['화면을 못 나릅니다', ''],
};

// The status key of a view: nocodec without a decoder, the why word of an end, else the state.
export function rdStatusKey(v, hasCodec) {
  if (!hasCodec) return 'nocodec';
  if (v.state === 'end') return v.why || 'error';
  return v.state;
}

// [message, sub-line] for a key; unknown keys show the error row, an empty sub-line the error.
export function rdStatusText(key, err) {
  const row = STATUS[key] || STATUS.error;
  return [row[0], row[1] || err || ''];
}

export const RD_SOUND_TITLE = (on) => (on ? '소리 끄기' : '소리 켜기 — 탭을 옮겨도 계속 납니다');
export const RD_SOUND_ICON = (on) => (on ? '🔊' : '🔇');
export const RD_GRAB_TITLE = (g) => (g ? '마우스 풀기 — Ctrl+Alt 를 같이 눌렀다 떼도 풀립니다' : '마우스 가두기 — 풀기: Ctrl+Alt 를 같이 눌렀다 떼기');
export const RD_GRAB_HINT = 'Ctrl+Alt to release the mouse';
