// The remote desktop tab in headless Chromium on a stand-in bridge fed x264 and AAC streams made
// by ffmpeg here: decoded frames on the canvas (pixels read back), the open's box, zoom and drag
// requests with their generations and the picture held by a transform until the sharp frame, one
// input call at a time with moves coalesced and keys in order, modifier sync, releases on blur,
// and the sound player's underruns and drops; then the main page opening the tab from its tree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import * as H from './harness.mjs';
import { RD_GRAB_TITLE as RD_TITLE } from '../../../web/rdmath.js';

function ffmpegMissing() {
  try {
    execFileSync('ffmpeg', ['-hide_banner', '-version'], { stdio: 'ignore' });
    return '';
  } catch {
    return 'ffmpeg is not installed (run scripts/setup)';
  }
}

const why = H.missing() || ffmpegMissing();
const opt = { skip: why || false };
let srv;
let browser;
let tmp;
let VIDEO; // [{key, data (Base64)}], 30 red frames then 30 blue, a keyframe every 30
let AUDIO; // {asc, units: [Base64]}, 2 s of a 1 kHz tone, mono 48 kHz

// Access units of an Annex B stream with access unit delimiters.
function units(buf) {
  const starts = [];
  for (let i = 0; i + 4 < buf.length; i++) {
    if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 1) {
      const four = i > 0 && buf[i - 1] === 0;
      if ((buf[i + 3] & 31) === 9) starts.push(four ? i - 1 : i);
      i += 2;
    }
  }
  return starts.map((s, k) => {
    const au = buf.subarray(s, k + 1 < starts.length ? starts[k + 1] : buf.length);
    let key = false;
    for (let i = 0; i + 3 < au.length; i++) {
      if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 31) === 5) key = true;
    }
    return { key, data: Buffer.from(au).toString('base64') };
  });
}

// Raw AAC units of an ADTS stream and the decoder configuration for them.
function adts(buf) {
  const out = [];
  let asc = '';
  for (let i = 0; i + 7 <= buf.length;) {
    const len = ((buf[i + 3] & 3) << 11) | (buf[i + 4] << 3) | (buf[i + 5] >> 5);
    const head = buf[i + 1] & 1 ? 7 : 9;
    if (!asc) {
      const obj = ((buf[i + 2] >> 6) & 3) + 1;
      const sfi = (buf[i + 2] >> 2) & 15;
      const ch = ((buf[i + 2] & 1) << 2) | (buf[i + 3] >> 6);
      asc = Buffer.from([(obj << 3) | (sfi >> 1), ((sfi & 1) << 7) | (ch << 3)]).toString('base64');
    }
    out.push(Buffer.from(buf.subarray(i + head, i + len)).toString('base64'));
    i += len;
  }
  return { asc, units: out };
}

before(async () => {
  if (why) return;
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rdpage-'));
  const v = path.join(tmp, 'v.h264');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'color=c=red:s=320x240:r=30:d=1[a];color=c=blue:s=320x240:r=30:d=1[b];[a][b]concat=n=2:v=1',
    '-c:v', 'libx264', '-profile:v', 'baseline', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '30',
    '-pix_fmt', 'yuv420p', '-x264-params', 'aud=1', '-f', 'h264', v]);
  VIDEO = units(fs.readFileSync(v));
  const a = path.join(tmp, 'a.aac');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'sine=frequency=1000:sample_rate=48000:duration=2', '-c:a', 'aac', '-b:a', '128k', '-f', 'adts', a]);
  AUDIO = adts(fs.readFileSync(a));
  srv = await H.serve([path.join(H.ROOT, 'tests/gui/page/rd_fixture')]);
  browser = await H.launch();
});
after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

async function openPage(answers = {}) {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript(H.standIn(answers));
  await page.goto(srv.base + 'rd_page.html');
  await page.waitForFunction(() => window.rdReady);
  page.problems = problems;
  return page;
}

const calls = (page, m) => page.evaluate((m) => window.__calls.filter((c) => c[0] === m), m);

// Pushes frames [from, to) of the stream with the given view generation.
function pushFrames(page, from, to, view = 0) {
  return page.evaluate(({ fr, from, view }) => {
    fr.forEach((f, i) => window.__vlEvent('rdFrame', { seq: from + i, key: f.key, at: Date.now(), view, data: f.data }, 'dev1'));
  }, { fr: VIDEO.slice(from, to), from, view });
}

const centre = (page) => page.evaluate(() => {
  const c = window.__v.view.cv;
  return [...c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data];
});

// Up with a screen of 1280 × 960 sent at 320 × 240, so zooming in is possible.
async function upAndShow(page) {
  await H.until(async () => (await calls(page, 'rd.open')).length === 1, 'rd.open');
  await page.evaluate(() => {
    window.__vlEvent('rdState', { state: 'up' }, 'dev1');
    window.__vlEvent('rdSize', { w: 1280, h: 960, ow: 320, oh: 240 }, 'dev1');
  });
  await pushFrames(page, 0, 30);
  await H.until(() => page.evaluate(() => window.__v.shows()), 'a shown picture');
}

test('opens with the box and 60 fps, decodes the frames onto the canvas and follows a new keyframe', opt, async () => {
  const page = await openPage();
  await H.until(async () => (await calls(page, 'rd.open')).length === 1, 'rd.open');
  assert.deepEqual((await calls(page, 'rd.open'))[0], ['rd.open', 'dev1', { fps: 60, kbps: 8000, bw: 800, bh: 600 }]);
  // A delta frame before any keyframe is counted, not decoded.
  await pushFrames(page, 1, 2);
  assert.equal(await page.evaluate(() => window.__v.view.dec), null);
  assert.equal(await page.evaluate(() => window.__v.view.line.textContent), '화면을 기다리는 중…');
  await pushFrames(page, 0, 30);
  await H.until(() => page.evaluate(() => window.__v.shows()), 'a shown picture');
  await H.until(async () => { const p = await centre(page); return p[0] > 240 && p[2] < 20; }, 'red in the middle');
  const st = await page.evaluate(() => {
    const v = window.__v.view;
    return { w: v.cv.width, h: v.cv.height, codec: v.codec, note: v.note.style.display, cv: v.cv.style.display };
  });
  assert.deepEqual(st, { w: 320, h: 240, codec: 'avc1.42c00d', note: 'none', cv: '' });
  await pushFrames(page, 30, 60);
  await H.until(async () => { const p = await centre(page); return p[2] > 240 && p[0] < 20; }, 'blue in the middle');
  // Every 150 frames a gauge line.
  await pushFrames(page, 0, 60);
  await pushFrames(page, 0, 30);
  const gauge = await page.evaluate(() => window.__logs.filter((l) => l.startsWith('rd frames dev=dev1 ')));
  assert.equal(gauge.length, 1);
  assert.match(gauge[0], /^rd frames dev=dev1 n=150 hand=[\d.]+\/[\d.]+ b64=[\d.]+ decode=[\d.]+\/[\d.]+ keys=\d+ errs=0 q=-?\d+ kbps=\d+ size=320x240 codec=avc1.42c00d in=0$/);
  // An end shows its texts and is not reopened by a resume; a lost one is.
  await page.evaluate(() => window.__vlEvent('rdState', { state: 'end', why: 'busy', err: 'x' }, 'dev1'));
  assert.equal(await page.evaluate(() => window.__v.view.line.textContent), '다른 기기가 이 화면을 사용하고 있습니다');
  await page.evaluate(() => window.__vlEvent('resume', null));
  assert.equal((await calls(page, 'rd.close')).length, 0);
  await page.evaluate(() => {
    window.__v.view.why = 'lost';
    window.__vlEvent('resume', null);
  });
  await H.until(async () => (await calls(page, 'rd.open')).length === 2, 'the reopen');
  assert.ok((await page.evaluate(() => window.__logs)).some((l) => l.startsWith('rd restart dev=dev1 why=resume state=end')));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('zoom and drag ask for regions with rising generations; the transform holds until the sharp frame', opt, async () => {
  const page = await openPage();
  await upAndShow(page);
  const box = await page.evaluate(() => { const r = window.__v.view.cv.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  const cx = box.x + box.w / 2;
  const cy = box.y + box.h / 2;
  await page.mouse.move(cx, cy);
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -120);
  await page.keyboard.up('Control');
  // The picture moves at once; the request follows 100 ms later.
  assert.match(await page.evaluate(() => window.__v.view.cv.style.transform), /scale\(1\.25/);
  await H.until(async () => (await calls(page, 'rd.view')).length === 1, 'the first region');
  const [, dev, r1] = (await calls(page, 'rd.view'))[0];
  assert.equal(dev, 'dev1');
  assert.equal(r1.s, 52429);
  assert.equal(r1.g, 1);
  // The Ctrl+wheel went to the zoom only, and the release of Control had no press to follow.
  assert.equal((await calls(page, 'rd.input')).flatMap((c) => c[2].ev).filter((e) => e.t === 'w' || e.t === 'k').length, 0);
  // A frame of generation 1 is the sharp picture: no transform.
  await pushFrames(page, 0, 30, 1);
  await H.until(() => page.evaluate(() => window.__v.view.vsGen === 1), 'generation 1 drawn');
  assert.equal(await page.evaluate(() => window.__v.view.cv.style.transform), '');
  // Zoom in to 400 % and drag with Ctrl: requests at most every 100 ms, each with the next generation.
  await page.keyboard.down('Control');
  for (let i = 0; i < 10; i++) await page.mouse.wheel(0, -120);
  await page.mouse.down();
  for (let i = 1; i <= 40; i++) {
    await page.mouse.move(cx - i * 15, cy - i * 8);
    await new Promise((r) => setTimeout(r, 30));
  }
  await new Promise((r) => setTimeout(r, 150)); // a still pointer: no glide
  await page.mouse.up();
  await page.keyboard.up('Control');
  await H.until(async () => {
    const v = await calls(page, 'rd.view');
    return v.length >= 3 && (await page.evaluate(() => !window.__v.view.vtimer || true));
  }, 'drag requests');
  await new Promise((r) => setTimeout(r, 300));
  const views = (await calls(page, 'rd.view')).map((c) => c[2]);
  assert.deepEqual(views.map((v) => v.g), views.map((_, i) => i + 1));
  const last = views.at(-1);
  const vt = await page.evaluate(() => window.__v.view.vt);
  assert.equal(vt.s, 8192); // the ladder's last step, 8 × the whole screen: 2 × beyond 1:1
  assert.ok(last.s >= 16384 && last.x <= vt.x && last.y <= vt.y && last.x + last.s >= vt.x + vt.s, JSON.stringify({ last, vt }));
  // No Ctrl-drag clicks reached the host.
  assert.equal((await calls(page, 'rd.input')).flatMap((c) => c[2].ev).filter((e) => e.t === 'b').length, 0);
  // A late frame of a generation already passed is drawn without moving the view back.
  const gen = await page.evaluate(() => window.__v.view.vg);
  await pushFrames(page, 0, 30, gen);
  await H.until(() => page.evaluate((g) => window.__v.view.vsGen === g, gen), 'the last generation drawn');
  await pushFrames(page, 30, 31, 1);
  await H.until(() => page.evaluate(() => window.__logs.some((l) => / gone g=1 /.test(l))), 'the gone line');
  assert.equal(await page.evaluate(() => window.__v.view.vsGen), gen);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('input: one call in flight, moves coalesced, presses and keys in order, sync and releases', opt, async () => {
  const page = await openPage({ 'rd.input': { hold: true } });
  await upAndShow(page);
  const box = await page.evaluate(() => { const r = window.__v.view.cv.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  // A key pressed before the tab had the focus and released inside it sends nothing.
  await page.focus('#txt');
  await page.keyboard.down('KeyQ');
  await page.evaluate(() => window.__v.view.root.focus());
  await page.keyboard.up('KeyQ');
  await page.mouse.move(box.x + 100, box.y + 100);
  // The first call is held: everything after waits for it in one batch.
  await H.until(async () => (await calls(page, 'rd.input')).length === 1, 'the first batch');
  for (let i = 0; i < 10; i++) await page.mouse.move(box.x + 110 + i * 5, box.y + 100);
  await page.mouse.down();
  await page.mouse.move(box.x + 300, box.y + 200);
  await page.mouse.move(box.x + 310, box.y + 210);
  await page.mouse.up();
  await page.keyboard.down('Shift');
  await page.keyboard.press('Digit2');
  await page.keyboard.up('Shift');
  await page.mouse.wheel(0, 100);
  assert.equal((await calls(page, 'rd.input')).length, 1);
  await page.evaluate(() => window.__settle(0, null));
  await H.until(async () => (await calls(page, 'rd.input')).length === 2, 'the second batch');
  const b = (await calls(page, 'rd.input'))[1][2];
  assert.equal(b.g, 0);
  const shape = b.ev.map((e) => (e.t === 'k' ? `k${e.d ? '+' : '-'}${e.c}` : e.t === 'b' ? `b${e.d ? '+' : '-'}${e.b}` : e.t));
  assert.deepEqual(shape, ['m', 'b+0', 'm', 'b-0', 'k+ShiftLeft', 'k+Digit2', 'k-Digit2', 'k-ShiftLeft', 'w']);
  // The position aims at the pixel's centre of the drawn region, the wheel in notches of 120.
  const fit = Math.min(box.w / 320, box.h / 240);
  const px = Math.floor((box.x + 310 - box.x - (box.w - 320 * fit) / 2) / fit);
  assert.equal(b.ev[2].x, Math.floor(((px + 0.5) * 65536) / 320));
  assert.equal(b.ev.at(-1).dy, -120);
  assert.ok(!b.ev.some((e) => e.c === 'KeyQ'));
  // Shift typed while an input method swallowed its press: the sync presses Shift before the key.
  await page.evaluate(() => {
    const root = window.__v.view.root;
    root.dispatchEvent(new KeyboardEvent('keydown', { key: '@', code: 'Digit2', shiftKey: true, bubbles: true }));
    root.dispatchEvent(new KeyboardEvent('keyup', { key: '@', code: 'Digit2', shiftKey: true, bubbles: true }));
  });
  await page.evaluate(() => window.__settle(1, null));
  await H.until(async () => (await calls(page, 'rd.input')).length === 3, 'the third batch');
  assert.deepEqual((await calls(page, 'rd.input'))[2][2].ev.map((e) => e.c + e.d),
    ['ShiftLefttrue', 'Digit2true', 'Digit2false']);
  // The window loses the focus with Shift and a button held: both are released on the host.
  await page.mouse.down({ button: 'right' });
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.evaluate(() => window.__settle(2, null));
  await H.until(async () => (await calls(page, 'rd.input')).length === 4, 'the release batch');
  const rel = (await calls(page, 'rd.input'))[3][2].ev;
  assert.deepEqual(rel.map((e) => [e.t, e.b ?? e.c, e.d]), [['b', 2, true], ['b', 2, false], ['k', 'ShiftLeft', false]]);
  assert.deepEqual(await page.evaluate(() => [window.__v.view.keys.size, window.__v.view.btns]), [0, 0]);
  // Typed characters never reach the log.
  const keylog = await page.evaluate(() => window.__logs.filter((l) => l.startsWith('rd key ')));
  assert.ok(keylog.length > 0 && keylog.every((l) => !/Digit2|@/.test(l)), keylog.join('\n'));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('grab: the rectangle of the picture, released by Ctrl+Alt and by leaving the tab', opt, async () => {
  const page = await openPage();
  await upAndShow(page);
  await page.evaluate(() => window.__v.grab());
  const g = (await calls(page, 'rd.grab'))[0];
  assert.equal(g[1], 'dev1');
  assert.deepEqual(Object.keys(g[2]).sort(), ['cw', 'h', 'w', 'x', 'y']);
  assert.ok(Math.abs(g[2].w / g[2].h - 4 / 3) < 0.01 && g[2].h === 600, JSON.stringify(g[2]));
  assert.equal(await page.evaluate(() => window.__v.grabbed()), true);
  await page.evaluate(() => window.__v.view.root.focus());
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  assert.deepEqual((await calls(page, 'rd.grab')).at(-1), ['rd.grab', 'dev1', null]);
  assert.equal(await page.evaluate(() => window.__v.grabbed()), false);
  // Ctrl and Alt still went to the host.
  await H.until(async () => (await calls(page, 'rd.input')).flatMap((c) => c[2].ev).filter((e) => e.t === 'k').length === 4, 'four keys');
  await page.evaluate(() => window.__v.grab());
  await page.evaluate(() => { window.__cur = null; window.RD.rdGrabSync(); });
  assert.deepEqual((await calls(page, 'rd.grab')).at(-1), ['rd.grab', 'dev1', null]);
  // A refused grab shows its message.
  await page.evaluate(() => { window.__answers['rd.grab'] = { reject: 'XGrabPointer 가 실패했다: AlreadyGrabbed' }; window.__cur = 'dev1'; window.__v.grab(); });
  await H.until(() => page.evaluate(() => window.__toasts.length === 1), 'the toast');
  assert.equal(await page.evaluate(() => window.__v.grabbed()), false);
  await page.close();
});

test('visibility: hiding the tab pauses, showing it opens again; a 10 % resize reopens, 1 % does not', opt, async () => {
  const page = await openPage();
  await upAndShow(page);
  await page.evaluate(() => { window.__sess = false; window.RD.rdSweep(); });
  await H.until(async () => (await calls(page, 'rd.close')).length === 1, 'the pause');
  assert.ok((await page.evaluate(() => window.__logs)).includes('rd park dev=dev1 why=mode state=up'));
  await page.evaluate(() => { window.__sess = true; window.RD.rdSweep(); });
  await H.until(async () => (await calls(page, 'rd.open')).length === 2, 'opened again');
  await page.evaluate(() => window.__vlEvent('rdState', { state: 'up' }, 'dev1'));
  await page.evaluate(() => { document.getElementById('body').style.width = '808px'; });
  await new Promise((r) => setTimeout(r, 600));
  assert.equal((await calls(page, 'rd.open')).length, 2);
  await page.evaluate(() => { document.getElementById('body').style.width = '880px'; });
  await H.until(async () => (await calls(page, 'rd.open')).length === 3, 'the reopen for the new size', 3000);
  assert.deepEqual((await calls(page, 'rd.open'))[2][2], { fps: 60, kbps: 8000, bw: 880, bh: 600 });
  assert.ok((await page.evaluate(() => window.__logs)).some((l) => l.startsWith('rd restart dev=dev1 why=box 800x600->880x600')));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('sound: the worklet from the page folder plays the AAC units, counting a stall once and cutting a burst', opt, async () => {
  const page = await openPage();
  await H.until(async () => (await calls(page, 'rd.open')).length === 1, 'rd.open');
  await page.click('#snd');
  assert.deepEqual((await calls(page, 'rd.listen'))[0], ['rd.listen', 'dev1', { kbps: 128 }]);
  // Units before the format are dropped without error.
  await page.evaluate((u) => window.__vlEvent('rdAudio', { seq: 0, data: u }, 'dev1'), AUDIO.units[0]);
  await page.evaluate((asc) => window.__vlEvent('rdAudioFmt', { rate: 44100, ch: 1, asc, kbps: 128 }, 'dev1'), AUDIO.asc);
  await H.until(() => page.evaluate(() => window.__logs.some((l) => / ready state=/.test(l) || / setup failed/.test(l))), 'the player');
  const ready = await page.evaluate(() => window.__logs.filter((l) => l.startsWith('rd snd ')));
  assert.ok(ready.some((l) => / ready state=/.test(l)), ready.join('\n'));
  // A host at 44100 Hz replaces the first 48000 Hz context.
  assert.equal(await page.evaluate(() => window.__v.view.snd.ctx.sampleRate), 44100);
  await page.evaluate((asc) => window.__vlEvent('rdAudioFmt', { rate: 48000, ch: 1, asc, kbps: 128 }, 'dev1'), AUDIO.asc);
  await H.until(() => page.evaluate(() => window.__v.view.snd.ctx.sampleRate === 48000 && !!window.__v.view.snd.node), 'the 48 kHz player');
  // A burst of 1.5 s at once: the oldest sound goes, at most 210 ms stay queued.
  await page.evaluate((u) => u.forEach((d, i) => window.__vlEvent('rdAudio', { seq: i + 1, data: d }, 'dev1')), AUDIO.units.slice(0, 70));
  const first = await H.until(() => page.evaluate(() => { const s = window.__v.view.snd.stat; return s && s.drop > 0 && s; }), 'drops reported', 8000);
  assert.ok(first.have <= 0.21 + 1e-6, JSON.stringify(first));
  // Then the lane stalls: the queue runs dry once and stays dry.
  const dry = await H.until(() => page.evaluate(() => { const s = window.__v.view.snd.stat; return s && s.under >= 1 && s.have === 0 && s; }), 'the underrun', 8000);
  assert.equal(dry.under, 1);
  const s = await page.evaluate(() => ({ n: window.__v.view.snd.n, gaps: window.__v.view.snd.gaps, err: window.__v.view.snd.err }));
  assert.deepEqual(s, { n: 70, gaps: 0, err: '' });
  // The end turns the button off.
  await page.evaluate(() => window.__vlEvent('rdAudioEnd', { state: 'end', why: 'lost', err: 'gone' }, 'dev1'));
  assert.equal(await page.evaluate(() => window.__v.soundOn()), false);
  assert.ok((await page.evaluate(() => window.__logs)).includes('rd snd dev=dev1 end why=lost err=gone'));
  assert.deepEqual(page.problems, []);
  await page.close();
});

// The main page with two devices that show their screens (laptop and, in this copy, nas).
async function openMain(extra = {}) {
  const state = (n) => JSON.parse(fs.readFileSync(path.join(H.ROOT, `tests/gui/page/states/${n}.json`), 'utf8'));
  const home = state('home');
  home.devices.find((d) => d.name === 'nas').capabilities.push('RD');
  const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript(H.standIn({
    'daemon.state': home, 'fs.places': state('places'), 'pins.get': {}, 'sess.list': [], 'sess.layout': { v: '' },
    'daemon.settings': { exit_device: home.exit_device, exit_on: home.exit_on, diag_record: false },
    ...extra,
  }));
  await page.goto(srv.base + 'z.html?prod=c&mode=sess');
  page.problems = problems;
  return page;
}

const devRow = (page, name) => page.locator('#tree .trow.dev', { hasText: name });
const rdRow = (page, id) => page.locator(`#tree .trow.rd[data-k$="${id}"]`);
const tabs = (page) => page.$$eval('#tabs .stab', (l) => l.map((e) => ({
  key: e.dataset.tab, text: e.querySelector('.tlabel').textContent, act: e.classList.contains('act'),
  snd: (e.querySelector('.tsnd') || { title: '' }).title,
})));
const bar = (page) => page.evaluate(() => {
  const q = (s) => document.querySelector('#keybar ' + s);
  return { grab: !q('.kbgrab').hidden, sep: !q('.kbsep').hidden, hint: q('.kbhint').hidden ? '' : q('.kbhint').textContent, title: q('.kbgrab').title };
});
// The laptop's view up, with its first second of red frames at 320 × 240 pushed to it.
const laptopUp = (page) => page.evaluate((fr) => {
  window.__vlEvent('rdState', { state: 'up' }, 'd-laptop');
  window.__vlEvent('rdSize', { w: 320, h: 240, ow: 320, oh: 240 }, 'd-laptop');
  fr.forEach((f, i) => window.__vlEvent('rdFrame', { seq: i, key: f.key, at: Date.now(), view: 0, data: f.data }, 'd-laptop'));
}, VIDEO.slice(0, 30));
const keysSent = async (page) => (await calls(page, 'rd.input')).flatMap((c) => c[2].ev).filter((e) => e.t === 'k');

test('the page tree opens one remote desktop tab per device, shows its frames, gives it the keys and closes it', opt, async () => {
  const page = await openMain();
  await devRow(page, 'laptop').locator('.caret').click();
  await rdRow(page, 'd-laptop').click();
  await H.until(async () => (await calls(page, 'rd.open')).length === 1, 'rd.open');
  assert.equal((await calls(page, 'rd.open'))[0][1], 'd-laptop');
  // A second choice of the same row goes to the tab already there.
  await rdRow(page, 'd-laptop').click();
  await devRow(page, 'nas').locator('.caret').click();
  await rdRow(page, 'd-nas').click();
  await H.until(async () => (await calls(page, 'rd.open')).some((c) => c[1] === 'd-nas'), 'the second device opens');
  assert.deepEqual((await tabs(page)).map((t) => [t.key, t.text, t.act]),
    [['d-laptop:@rd', '💻 laptop', false], ['d-nas:@rd', '💻 nas', true]]);
  // The hidden tab's view was paused when the other was chosen; back on laptop it opens again.
  await page.click('#tabs .stab[data-tab="d-laptop:@rd"] .tlabel');
  await H.until(async () => (await calls(page, 'rd.open')).filter((c) => c[1] === 'd-laptop').length === 2, 'laptop again');
  // No picture yet: no sound switch, no grab button.
  assert.deepEqual((await tabs(page))[0].snd, '');
  assert.deepEqual(await bar(page), { grab: false, sep: false, hint: '', title: RD_TITLE(false) });
  await laptopUp(page);
  await H.until(() => page.evaluate(() => {
    const c = document.querySelector('#sessions .rdcv');
    if (!c || c.style.display === 'none' || c.width !== 320) return false;
    const p = c.getContext('2d').getImageData(160, 120, 1, 1).data;
    return p[0] > 240 && p[2] < 20;
  }), 'red on the tab body canvas');
  await H.until(async () => (await tabs(page))[0].snd === '소리 켜기 — 탭을 옮겨도 계속 납니다', 'the sound switch');
  assert.equal((await tabs(page))[1].snd, '');
  assert.deepEqual(await bar(page), { grab: true, sep: true, hint: '', title: RD_TITLE(false) });

  // Keys go to the host, the page's own shortcuts do not run (Ctrl+Shift+T would open a session).
  const before = (await keysSent(page)).length;
  await page.keyboard.press('KeyA');
  await page.keyboard.press('Control+Shift+KeyT');
  await H.until(async () => (await keysSent(page)).length >= before + 8, 'the keys sent');
  const codes = (await keysSent(page)).slice(before).map((e) => e.c + (e.d ? '↓' : '↑'));
  assert.deepEqual(codes, ['KeyA↓', 'KeyA↑', 'ControlLeft↓', 'ShiftLeft↓', 'KeyT↓', 'KeyT↑', 'ShiftLeft↑', 'ControlLeft↑']);
  assert.equal((await calls(page, 'sess.open')).length, 0);
  assert.equal((await tabs(page)).length, 2);
  // A text field of the page keeps its keys (as a tab being renamed would).
  await page.evaluate(() => {
    const i = document.createElement('input');
    i.id = 'tf';
    document.body.appendChild(i);
    i.focus();
  });
  await page.keyboard.press('KeyQ');
  assert.equal(await page.evaluate(() => document.activeElement.id + ':' + document.querySelector('#tf').value), 'tf:q');
  assert.ok(!(await keysSent(page)).some((e) => e.c === 'KeyQ'));
  await page.evaluate(() => document.querySelector('#tf').remove());
  // With the tree holding the keyboard, the page's keys work again and the host gets none.
  await devRow(page, 'laptop').click();
  const inTree = (await keysSent(page)).length;
  await page.keyboard.press('ArrowDown');
  await page.waitForTimeout(100);
  assert.equal((await keysSent(page)).length, inTree);

  // The grab button: grabs with the picture's rectangle and shows the way out; again releases.
  await page.click('#keybar .kbgrab');
  await H.until(async () => (await calls(page, 'rd.grab')).length === 1, 'rd.grab');
  const [, gdev, rect] = (await calls(page, 'rd.grab'))[0];
  assert.equal(gdev, 'd-laptop');
  assert.ok(rect && rect.w > 0 && rect.h > 0, JSON.stringify(rect));
  assert.deepEqual(await bar(page), { grab: true, sep: true, hint: 'Ctrl+Alt to release the mouse', title: RD_TITLE(true) });
  // The grab moved the keyboard back to the tab.
  await page.keyboard.press('KeyB');
  await H.until(async () => (await keysSent(page)).some((e) => e.c === 'KeyB'), 'KeyB to the host');
  await page.click('#keybar .kbgrab');
  await H.until(async () => (await calls(page, 'rd.grab')).length === 2, 'the release');
  assert.equal((await calls(page, 'rd.grab'))[1][2], null);
  assert.equal((await bar(page)).hint, '');

  // The sound switch in the tab title.
  await page.click('#tabs .stab[data-tab="d-laptop:@rd"] .tsnd');
  await H.until(async () => (await calls(page, 'rd.listen')).length === 1, 'rd.listen');
  assert.deepEqual((await calls(page, 'rd.listen'))[0], ['rd.listen', 'd-laptop', { kbps: 128 }]);
  await H.until(async () => (await tabs(page))[0].snd === '소리 끄기', 'the switch on');
  assert.ok((await tabs(page))[0].act, 'the click on the switch stays on its tab');

  // Closing the tab closes its view; the key bar hides the grab button again.
  const laptopCloses = async () => (await calls(page, 'rd.close')).filter((c) => c[1] === 'd-laptop').length;
  const closes = await laptopCloses();
  await page.click('#tabs .stab[data-tab="d-laptop:@rd"] .tx');
  await H.until(async () => (await laptopCloses()) > closes && (await tabs(page)).length === 1, 'rd.close');
  assert.ok((await calls(page, 'rd.unlisten')).some((c) => c[1] === 'd-laptop'));
  assert.deepEqual((await tabs(page)).map((t) => t.key), ['d-nas:@rd']);
  assert.equal((await bar(page)).grab, false);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a tab closed and opened again at once opens its new view only once the old one is closed', opt, async () => {
  // The bridge runs calls side by side: an open racing ahead of the close would be stopped by it.
  const page = await openMain({ 'rd.close': { hold: true } });
  await devRow(page, 'laptop').locator('.caret').click();
  await rdRow(page, 'd-laptop').click();
  await H.until(async () => (await calls(page, 'rd.open')).length === 1, 'rd.open');
  await page.click('#tabs .stab[data-tab="d-laptop:@rd"] .tx');
  await H.until(async () => (await calls(page, 'rd.close')).length === 1 && (await tabs(page)).length === 0, 'rd.close');
  await rdRow(page, 'd-laptop').click();
  await H.until(async () => (await tabs(page)).length === 1, 'the tab again');
  await page.waitForTimeout(300);
  assert.equal((await calls(page, 'rd.open')).length, 1, 'no open while the close is under way');
  await page.evaluate(() => window.__settle(window.__held.findIndex((h) => h.method === 'rd.close'), null));
  await H.until(async () => (await calls(page, 'rd.open')).length === 2, 'the new view opens after the close');
  const order = await page.evaluate(() => window.__calls.map((c) => c[0]).filter((m) => m === 'rd.open' || m === 'rd.close'));
  assert.deepEqual(order, ['rd.open', 'rd.close', 'rd.open']);
  await laptopUp(page);
  await H.until(() => page.evaluate(() => {
    const c = document.querySelector('#sessions .rdcv');
    return !!c && c.style.display !== 'none' && c.width === 320;
  }), 'the new view shows the screen');
  assert.deepEqual(page.problems, []);
  await page.close();
});
