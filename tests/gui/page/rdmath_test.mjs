// The remote desktop tab's pure rules as tables: the region arithmetic with the host's worked
// numbers, generations, the wheel ladder, drag and glide, the pointer picture's size, positions,
// wheel remainders, key codes, the modifier sync and the chord, and the codec string.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as M from '../../../web/rdmath.js';

// Screen w × h encoded at ow × oh (what the host's fit gives for the box).
const Z = (w, h, ow, oh) => ({ w, h, ow, oh });
const SQ = Z(1920, 1080, 1000, 1000); // 1080p into a square tab
const HALF = Z(2560, 1440, 1280, 720); // 1440p into a 720p tab
const WIDE = Z(1920, 1080, 1600, 1000); // 16:9 into a 16:10 tab

test('region arithmetic matches the host for its worked numbers', () => {
  assert.deepEqual(M.rdCover(SQ), { x: 14336, y: 0, s: 36864 });
  assert.deepEqual(M.rdCover(HALF), { x: 0, y: 0, s: 65536 });
  // The host sends no closer than one screen pixel per output pixel, and no wider than the screen.
  const cases = [
    [{ x: 0, y: 0, s: 1000 }, HALF, { x: 0, y: 0, s: 32768 }],
    [{ x: 0, y: 0, s: 100000 }, HALF, { x: 0, y: 0, s: 65536 }],
    [{ x: 60000, y: 0, s: 32768 }, HALF, { x: 32768, y: 0, s: 32768 }],
    [{ x: 16384, y: 16384, s: 32768 }, HALF, { x: 16384, y: 16384, s: 32768 }],
  ];
  for (const [t, z, want] of cases) assert.deepEqual(M.rdServerView(t, z), want, JSON.stringify(t));
  assert.equal(M.rdSmallestRegion(HALF), 32768);
  assert.equal(M.rdSmallestTarget(HALF), 8192);
  assert.equal(M.rdSmallestTarget(null), 65536);
  assert.equal(M.rdLargest(SQ), 65536);
  // A tall box on a wide screen: the whole screen is wider than the scale, centred with bands.
  const tall = Z(1920, 1080, 500, 1000);
  assert.equal(M.rdA(tall), (1000 * 1920) / (500 * 1080));
  // A wide box on a square screen: the whole screen is a region twice the scale wide.
  assert.deepEqual(M.rdClampView({ x: 0, y: 0, s: 70000 }, Z(1000, 1000, 1000, 500)),
    { x: -2232, y: 0, s: 70000 });
  assert.equal(M.rdLargest(Z(1000, 1000, 1000, 500)), 131072);
  // A tall box on a square screen: the region is the screen's width, centred vertically.
  const tallSq = M.rdClampView({ x: 0, y: 0, s: 999999 }, Z(1000, 1000, 500, 1000));
  assert.deepEqual(tallSq, { x: 0, y: -32768, s: 65536 });
  // Before the size is known: ratio 1 and no zooming in.
  assert.equal(M.rdA({ w: 0, h: 1, ow: 1, oh: 1 }), 1);
  assert.deepEqual(M.rdClampView({ x: 5, y: 5, s: 100 }, null), { x: 0, y: 0, s: 65536 });
});

test('a request widened and led keeps the target inside it', () => {
  const t = { x: 20000, y: 20000, s: 10000 };
  const r = M.rdServerView(t, SQ, M.RD_PAN_OVER, { x: 1e6, y: -1e6 });
  const A = M.rdA(SQ);
  assert.equal(r.s, 34133); // 1.6 × 10000 is below one pixel per pixel
  assert.ok(M.rdHolds(r, M.rdRect(t, A), A));
  // The lead moves the centre by at most the margin: the target touches the region's edges.
  assert.equal(Math.round(r.x), Math.round(t.x + t.s / 2 + (r.s - t.s) / 2 - r.s / 2));
  // Widening stops at the screen's edge where the target stays inside it.
  assert.deepEqual(M.rdRect({ x: 0, y: 100, s: 1000 }, 1, 0.15), { x0: 0, y0: 0, x1: 1150, y1: 1250 });
  assert.deepEqual(M.rdRect({ x: -100, y: 0, s: 1000 }, 1, 0.15), { x0: -250, y0: 0, x1: 1050, y1: 1150 });
});

test('generations wrap at 128 and the map keeps the last 32 in sending order', () => {
  assert.equal(M.rdNextGen(127), 0);
  const vmap = new Map([[0, { x: 0, y: 0, s: 65536 }]]);
  let g = 100;
  for (let i = 0; i < 40; i++) {
    g = M.rdNextGen(g);
    M.rdVmapPut(vmap, g, { x: i, y: 0, s: 1000 });
  }
  assert.equal(vmap.size, 32);
  assert.deepEqual([...vmap.keys()].slice(0, 2), [(100 + 9) % 128, (100 + 10) % 128]);
  assert.equal([...vmap.keys()].at(-1), (100 + 40) % 128);
  // A generation sent again moves to the end.
  M.rdVmapPut(vmap, 115, { x: 7, y: 7, s: 7 });
  assert.equal([...vmap.keys()].at(-1), 115);
  // Generation 5 drawn while 6 is on its way, then 6 shown: 5 is gone and a late 5 is not held.
  const m = new Map([[0, 'g0'], [5, 'g5'], [6, 'g6']]);
  assert.equal(M.rdVmapShown(m, 5), 'g5');
  assert.deepEqual([...m.keys()], [5, 6]);
  assert.equal(M.rdVmapShown(m, 6), 'g6');
  assert.equal(M.rdVmapShown(m, 5), null);
  assert.deepEqual([...m.keys()], [6]);
});

test('the wheel ladder: whole screen one step out of a cut cover, 4 × beyond 1:1 at the inner end', () => {
  assert.deepEqual(M.rdLadder(SQ), [65536, 55296, 46080, 36864, 29491, 24576, 18432, 12288, 9216]);
  const wide = M.rdLadder(WIDE);
  const cover = M.rdCover(WIDE).s;
  assert.equal(wide[0], 65536);
  assert.equal(M.rdLadderStep(wide, cover, -1), 65536);
  assert.equal(M.rdLadderStep(wide, 65536, -3), 65536);
  const half = M.rdLadder(HALF);
  assert.equal(half.at(-1), 8192);
  assert.equal(M.rdLadderStep(half, 65536, 50), 8192);
  const cases = [
    // ladder, s, steps, want
    [[100, 80, 60, 40], 80, 1, 60],
    [[100, 80, 60, 40], 80.5, 1, 60], // within 1 %
    [[100, 80, 60, 40], 70, 1, 60], // between: the nearest in that direction
    [[100, 80, 60, 40], 70, -1, 80],
    [[100, 80, 60, 40], 70, 2, 40],
    [[100, 80, 60, 40], 70, -2, 100],
    [[100, 80, 60, 40], 30, 1, 30], // already past the inner end
    [[100, 80, 60, 40], 30, -1, 40],
  ];
  for (const [l, s, n, want] of cases) assert.equal(M.rdLadderStep(l, s, n), want, `${s} ${n}`);
  // Wheel units add up to whole steps of 120.
  assert.deepEqual(M.rdWheelSteps(0, 100), { steps: 0, rest: 100 });
  assert.deepEqual(M.rdWheelSteps(100, 100), { steps: 1, rest: 80 });
  assert.deepEqual(M.rdWheelSteps(-50, -200), { steps: -2, rest: -10 });
  // The remote point under the pointer stays still.
  const t = M.rdZoomAt({ x: 0, y: 0, s: 65536 }, { x: 16384, y: 32768 }, 32768);
  assert.deepEqual(t, { x: 8192, y: 16384, s: 32768 });
});

test('drag velocity and the glide', () => {
  const t = { x: 10000, y: 10000, s: 20000 };
  const pts = [];
  for (let i = 0; i <= 10; i++) M.rdTrack(pts, { t: i * 20, x: 500 - i * 10, y: 300 });
  assert.ok(pts.length >= 2 && pts[0].t >= 40);
  // 0.5 screen pixels per ms leftwards: the target moves right.
  const v = M.rdVelocity(pts, 200, 1000, 500, t, 1);
  assert.ok(Math.abs(v.px - 0.5) < 1e-9);
  assert.ok(Math.abs(v.vx - 0.5 / 1000 * 20000) < 1e-9 && v.vy === 0);
  // A stale last point or a single one: no velocity.
  assert.equal(M.rdVelocity(pts, 300, 1000, 500, t, 1), null);
  assert.equal(M.rdVelocity([{ t: 0, x: 0, y: 0 }], 0, 1000, 500, t, 1), null);
  // Slow release: below the glide's least speed.
  const slow = [{ t: 0, x: 0, y: 0 }, { t: 60, x: 2, y: 0 }];
  assert.ok(M.rdVelocity(slow, 60, 1000, 500, t, 1).px < M.RD_FLING_MIN);
  // Only the last point is recent: the one before it counts.
  const late = [{ t: 0, x: 0, y: 0 }, { t: 200, x: 10, y: 0 }];
  assert.ok(Math.abs(M.rdVelocity(late, 200, 1000, 500, t, 1).px - 0.05) < 1e-9);
  // One glide step: decay e^(-dt/300) with dt limited to 50 ms; an axis at the limit stops.
  const z = Z(1000, 1000, 1000, 1000);
  const g = M.rdGlideStep(t, { vx: 10, vy: -1000, px: 1 }, 80, z, 1000, 1000);
  assert.equal(g.t.x, 10500);
  assert.equal(g.t.y, 0);
  assert.ok(Math.abs(g.v.vx - 10 * Math.exp(-50 / 300)) < 1e-9);
  assert.equal(g.v.vy, 0);
  assert.ok(Math.abs(g.v.px - g.v.vx / 20000 * 1000) < 1e-9);
});

test('pointer pictures: ordinary ones keep this machine size, big ones follow the picture to 32', () => {
  const cases = [
    // picture, host scale, fit width, screen width, target width, k, drawn size
    [{ w: 64, h: 64 }, 2, 960, 1920, 65536, 1, 32],
    [{ w: 32, h: 32 }, 1, 480, 1920, 65536, 1, 32],
    [{ w: 256, h: 256 }, 1, 960, 1920, 65536, 0.5, 128],
    [{ w: 256, h: 256 }, 1, 96, 1920, 65536, 0.125, 32],
    [{ w: 256, h: 128 }, 1, 3840, 1920, 65536, 1, 256],
    [null, 1, 960, 1920, 65536, 1, null],
  ];
  for (const [pic, s, fw, sw, ts, k, size] of cases) {
    assert.equal(M.rdCursorK(pic, s, fw, sw, ts), k, JSON.stringify([pic, s, fw]));
    if (pic) assert.equal(M.rdCursorDraw(pic, 0, 0, s, k).w, size);
  }
  const d = M.rdCursorDraw({ w: 64, h: 64 }, 63, 10, 2, 1);
  assert.deepEqual(d, { w: 32, h: 32, hx: 31, hy: 5, same: false });
  assert.equal(M.rdCursorDraw({ w: 32, h: 32 }, 3, 4, 1, 1).same, true);
  const png = new Uint8Array(24);
  png.set([0, 0, 1, 0, 0, 0, 0, 48], 16);
  assert.deepEqual(M.rdPngSize(png), { w: 256, h: 48 });
  assert.equal(M.rdPngSize(new Uint8Array(10)), null);
});

test('pointer positions aim at the pixel centre of the drawn region', () => {
  const box = { left: 10, top: 20, width: 1000, height: 600 }; // 1000 × 500 picture, bands of 50
  const whole = { x: 0, y: 0, s: 65536 };
  const cases = [
    // vs, pointer, want
    [whole, [10, 70], { x: 32, y: 65, inside: true }],
    [whole, [1009.9, 569.9], { x: 65503, y: 65470, inside: true }],
    [whole, [5, 40], { x: 32, y: 65, inside: false }],
    [whole, [2000, 2000], { x: 65503, y: 65470, inside: false }],
    [{ x: 16384, y: 16384, s: 32768 }, [10, 70], { x: 16400, y: 16416, inside: true }],
    [{ x: -8192, y: 0, s: 81920 }, [10, 70], { x: 0, y: 81, inside: false }], // on the band
  ];
  for (const [vs, [cx, cy], want] of cases) {
    assert.deepEqual(M.rdPos(1000, 500, box, null, vs, 1, cx, cy), want, JSON.stringify([vs, cx, cy]));
  }
  // Outside the window where the zoomed picture shows.
  const win = { left: 100, top: 70, right: 500, bottom: 500 };
  assert.equal(M.rdPos(1000, 500, box, win, whole, 1, 50, 100).inside, false);
  assert.equal(M.rdPos(0, 500, box, null, whole, 1, 50, 100), null);
  assert.deepEqual(M.rdFit(1000, 600, 1000, 500), { k: 1, ox: 0, oy: 50, pw: 1000, ph: 500 });
});

test('wheel remainders add small steps until a whole unit', () => {
  const rem = { wx: 0, wy: 0 };
  assert.equal(M.rdWheel(rem, { deltaY: -0.5, deltaX: 0, deltaMode: 0 }), null);
  assert.deepEqual(M.rdWheel(rem, { deltaY: -0.5, deltaX: 0, deltaMode: 0 }), { dy: 1, dx: 0 });
  assert.ok(Math.abs(rem.wy - 0.2) < 1e-9);
  assert.deepEqual(M.rdWheel({ wx: 0, wy: 0 }, { deltaY: 3, deltaX: -1, deltaMode: 1 }), { dy: -120, dx: -40 });
  assert.deepEqual(M.rdWheel({ wx: 0, wy: 0 }, { deltaY: -1, deltaX: 0, deltaMode: 2 }), { dy: 360, dx: 0 });
  const neg = { wx: 0, wy: 0 };
  assert.deepEqual(M.rdWheel(neg, { deltaY: 1.5, deltaX: 0, deltaMode: 0 }), { dy: -1, dx: 0 });
  assert.ok(Math.abs(neg.wy + 0.8) < 1e-9);
});

test('key codes, the modifier sync and the Ctrl+Alt chord', () => {
  const codes = [
    [{ key: 'a', code: 'KeyA' }, 'KeyA'],
    [{ key: 'HangulMode', code: 'AltRight' }, 'Lang1'],
    [{ key: 'HanjaMode', code: 'ControlRight' }, 'Lang2'],
    [{ key: 'Shift', code: '', location: 2 }, 'ShiftRight'],
    [{ key: 'Control', code: '', location: 1 }, 'ControlLeft'],
    [{ key: 'Meta', code: '' }, 'MetaLeft'],
    [{ key: 'Process', code: '' }, ''],
  ];
  for (const [ev, want] of codes) assert.equal(M.rdKeyCode(ev), want, JSON.stringify(ev));
  const sync = [
    // held, event state, events, held after
    [[], { shiftKey: true }, [['ShiftLeft', true]], ['ShiftLeft']],
    [['ShiftRight'], { shiftKey: true }, [], ['ShiftRight']],
    [['ShiftLeft', 'ShiftRight', 'AltLeft'], {}, [['ShiftLeft', false], ['ShiftRight', false], ['AltLeft', false]], []],
    [['MetaLeft'], { ctrlKey: true, altKey: true },
      [['ControlLeft', true], ['AltLeft', true]], ['MetaLeft', 'ControlLeft', 'AltLeft']],
  ];
  for (const [held, ev, want, after] of sync) {
    const keys = new Set(held);
    assert.deepEqual(M.rdSyncMods(keys, ev).map((e) => [e.c, e.d]), want, JSON.stringify([held, ev]));
    assert.deepEqual([...keys], after);
  }
  // Ctrl down, Alt down, Alt up: release. With a key between: no release.
  let c = M.rdChord(false, { code: 'ControlLeft', ctrlKey: true }, true);
  c = M.rdChord(c.chord, { code: 'AltLeft', ctrlKey: true, altKey: true }, true);
  assert.equal(c.chord, true);
  const rel = M.rdChord(c.chord, { code: 'AltLeft', ctrlKey: true }, false);
  assert.deepEqual(rel, { chord: false, release: true });
  const mid = M.rdChord(c.chord, { code: 'KeyT', ctrlKey: true, altKey: true }, true);
  assert.equal(mid.chord, false);
  assert.equal(M.rdChord(mid.chord, { code: 'AltLeft' }, false).release, false);
});

test('the codec string comes from the sequence parameter set near the start', () => {
  const sps = [0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac];
  const aud = [0, 0, 0, 1, 0x09, 0xf0];
  const pad = (n) => new Array(n).fill(0xff);
  const cases = [
    [sps, 'avc1.64001f'],
    [[...aud, 0, 0, 1, 0x27, 0x42, 0xc0, 0x28, 1], 'avc1.42c028'],
    [[...pad(254), 0, 0, 1, 0x67, 0x4d, 0x40, 0x33], 'avc1.4d4033'], // starts at 254
    [[...pad(258), 0, 0, 1, 0x67, 0x4d, 0x40, 0x33], ''], // past the searched start
    [[0, 0, 1, 0x65, 1, 2, 3, 4], ''],
    [[0, 0, 1, 0x67, 0x64], ''], // cut short
  ];
  for (const [b, want] of cases) assert.equal(M.rdCodec(new Uint8Array(b)), want);
  assert.deepEqual([...M.rdB64('AAEC/w==')], [0, 1, 2, 255]);
});

test('status texts, box changes and route fingerprints', () => {
  assert.deepEqual(M.rdStatusText(M.rdStatusKey({ state: 'open' }, true)), ['붙는 중…', '']);
  assert.equal(M.rdStatusKey({ state: 'up' }, false), 'nocodec');
  assert.equal(M.rdStatusKey({ state: 'end', why: '' }, true), 'error');
  assert.deepEqual(M.rdStatusText('weird', 'bad thing'), ['화면을 못 나릅니다', 'bad thing']);
  assert.equal(M.rdStatusText('lost', 'x')[1], '탭을 닫고 다시 열면 다시 붙습니다');
  const box = { bw: 1000, bh: 500 };
  assert.equal(M.rdBoxChanged(box, 1010, 505), false); // 1 %
  assert.equal(M.rdBoxChanged(box, 1100, 500), true); // 10 %
  assert.equal(M.rdBoxChanged(box, 0, 0), false); // hidden
  assert.notEqual(M.rdRouteFp({ status: 'p2p', la: 'a', ra: 'b', sinceAt: 1 }),
    M.rdRouteFp({ status: 'relay', la: 'a', ra: 'b', sinceAt: 1 }));
});
