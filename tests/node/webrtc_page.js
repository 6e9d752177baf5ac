// Drives headless Chromium as the other end of our WebRTC peer connection. Commands arrive as
// JSON lines on standard input, results leave as JSON lines on standard output:
//
//   {"op":"answer-offer","pc":N,"sdp":S}  the page's connection N answers S  -> {"kind":"answer","sdp":...}
//   {"op":"make-offer","pc":N,"restart":B} connection N offers (a restart with B) -> {"kind":"offer","sdp":...}
//   {"op":"apply-answer","pc":N,"sdp":S}  -> {"kind":"applied"}
//   {"op":"open","pc":N,"label":L}        opens channel L and sends the page's test messages on it
//   {"op":"stats","pc":N}                 -> {"kind":"stats","bytesReceived":n}
//   {"op":"encode-vp8","count":N}         N frames of a moving picture from the browser's own VP8
//                                         encoder, the first a key frame -> {"kind":"frames","frames":[base64...]}
//   {"op":"media-stats","pc":N}           the inbound RTP streams -> {"kind":"media-stats","inbound":[...]}
//   {"op":"capture","pc":N,"simulcast":B} connection N sends the fake camera and microphone, the
//                                         camera as three encodings "q", "h", "f" (scaled down
//                                         by 4, 2, 1) with B -> {"kind":"captured","width":w,"height":h}
//   {"op":"make-offer","pc":N,"renumber":"video"} an offer whose video streams take new SSRCs
//   {"op":"send-stats","pc":N}            the outbound RTP streams and the pair's estimate of the
//                                         bitrate it may send -> {"kind":"send-stats",...}
//
// Tracks that arrive play in muted media elements, so that the browser decodes them.
// Every channel the page holds (opened by us, by the page, or the negotiated pair with id 20)
// echoes each message it receives. A line {"kind":"skip","why":...} means the browser cannot run.
'use strict';

const readline = require('readline');
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const page = `<!doctype html><meta charset="utf-8"><title>webrtc</title>
<script>
const pcs = {};
function echo(dc) {
  dc.binaryType = 'arraybuffer';
  dc.onmessage = (e) => dc.send(e.data);
}
function pc(n) {
  if (pcs[n]) return pcs[n];
  const p = new RTCPeerConnection();
  p.ondatachannel = (e) => echo(e.channel);
  p.ontrack = (e) => {
    const el = document.createElement(e.track.kind);
    el.muted = true;
    el.autoplay = true;
    el.srcObject = new MediaStream([e.track]);
    document.body.appendChild(el);
    el.play().catch(() => {});
  };
  echo(p.createDataChannel('pair', { negotiated: true, id: 20 }));
  pcs[n] = p;
  return p;
}
function gathered(p) {
  if (p.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((r) => p.addEventListener('icegatheringstatechange', () => {
    if (p.iceGatheringState === 'complete') r();
  }));
}
async function answerOffer(n, sdp) {
  const p = pc(n);
  await p.setRemoteDescription({ type: 'offer', sdp });
  await p.setLocalDescription(await p.createAnswer());
  await gathered(p);
  return p.localDescription.sdp;
}
// The SSRCs of the sections of one kind take new values (the browser sends with what its local
// description says), so that the far end sees new streams under the same mid.
function renumber(sdp, kind) {
  const sections = sdp.split(/(?=\\r\\nm=)/);
  return sections.map((sec) => {
    if (!sec.startsWith('\\r\\nm=' + kind)) return sec;
    const old = new Set([...sec.matchAll(/a=ssrc:(\\d+)/g)].map((m) => m[1]));
    return sec.replace(/\\d+/g, (d) => (old.has(d) ? String((Number(d) ^ 0x5a5a5a5a) >>> 0) : d));
  }).join('');
}
async function makeOffer(n, restart, kind) {
  const p = pc(n);
  if (!p.__first) { p.__first = p.createDataChannel('from-page-first'); echo(p.__first); }
  if (restart) p.restartIce();
  const offer = await p.createOffer();
  await p.setLocalDescription(kind ? { type: 'offer', sdp: renumber(offer.sdp, kind) } : offer);
  await new Promise((r) => setTimeout(r, 0));
  await gathered(p);
  return p.localDescription.sdp;
}
async function capture(n, simulcast) {
  const p = pc(n);
  const video = simulcast ? { width: 1280, height: 720 } : { width: 640, height: 480 };
  const s = await navigator.mediaDevices.getUserMedia({ audio: true, video });
  const [a] = s.getAudioTracks();
  const [v] = s.getVideoTracks();
  p.addTransceiver(a, { direction: 'sendonly', streams: [s] });
  const init = { direction: 'sendonly', streams: [s] };
  if (simulcast) {
    init.sendEncodings = [{ rid: 'q', scaleResolutionDownBy: 4 },
      { rid: 'h', scaleResolutionDownBy: 2 }, { rid: 'f', scaleResolutionDownBy: 1 }];
  }
  p.addTransceiver(v, init);
  const settings = v.getSettings();
  return { width: settings.width, height: settings.height };
}
async function sendStats(n) {
  const outbound = [];
  let availableOutgoingBitrate = 0;
  (await pc(n).getStats()).forEach((s) => {
    if (s.type === 'outbound-rtp') {
      outbound.push({ kind: s.kind, ssrc: s.ssrc, rid: s.rid || '', packetsSent: s.packetsSent || 0,
        framesEncoded: s.framesEncoded || 0, frameWidth: s.frameWidth || 0,
        frameHeight: s.frameHeight || 0, nackCount: s.nackCount || 0 });
    }
    if (s.type === 'candidate-pair' && s.nominated && s.availableOutgoingBitrate) {
      availableOutgoingBitrate = s.availableOutgoingBitrate;
    }
  });
  return { outbound, availableOutgoingBitrate };
}
async function applyAnswer(n, sdp) { await pc(n).setRemoteDescription({ type: 'answer', sdp }); }
function open(n, label) {
  const dc = pc(n).createDataChannel(label);
  dc.binaryType = 'arraybuffer';
  dc.onopen = () => {
    dc.send('hello from the page');
    const big = new Uint8Array(100000);
    for (let i = 0; i < big.length; i++) big[i] = i % 251;
    dc.send(big);
  };
  dc.onmessage = (e) => dc.send(e.data);
}
async function stats(n) {
  let got = 0;
  (await pc(n).getStats()).forEach((s) => {
    if (s.type === 'transport' && s.bytesReceived) got += s.bytesReceived;
  });
  return got;
}
async function encodeVP8(count) {
  const out = [];
  const encoder = new VideoEncoder({
    output: (chunk) => {
      const b = new Uint8Array(chunk.byteLength);
      chunk.copyTo(b);
      let s = '';
      for (const x of b) s += String.fromCharCode(x);
      out.push(btoa(s));
    },
    error: (e) => { throw e; },
  });
  encoder.configure({ codec: 'vp8', width: 320, height: 240, bitrate: 300000, framerate: 30 });
  const canvas = new OffscreenCanvas(320, 240);
  const g = canvas.getContext('2d');
  for (let i = 0; i < count; i++) {
    g.fillStyle = 'rgb(' + (i * 7) % 256 + ',90,160)';
    g.fillRect(0, 0, 320, 240);
    g.fillStyle = 'white';
    g.fillRect((i * 5) % 300, 100, 20, 20);
    const frame = new VideoFrame(canvas, { timestamp: i * 33333 });
    encoder.encode(frame, { keyFrame: i % 30 === 0 });
    frame.close();
  }
  await encoder.flush();
  encoder.close();
  return out;
}
async function mediaStats(n) {
  const inbound = [];
  (await pc(n).getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp') {
      inbound.push({ kind: s.kind, ssrc: s.ssrc, packetsReceived: s.packetsReceived || 0,
        framesDecoded: s.framesDecoded || 0, totalSamplesReceived: s.totalSamplesReceived || 0,
        nackCount: s.nackCount || 0 });
    }
  });
  return inbound;
}
</script>`;

async function main() {
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    say({ kind: 'skip', why: 'playwright-core is not installed in tests/node (run scripts/setup)' });
    return;
  }
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
        // The camera and microphone are the browser's own test pattern and tone, granted without
        // asking.
        '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
    });
  } catch (e) {
    say({ kind: 'skip', why: 'chromium does not start: ' + String(e.message).split('\n')[0] });
    return;
  }
  const context = await browser.newContext();
  const p = await context.newPage();
  // Served as localhost, a secure context, so that the page may use the browser's encoders.
  await p.route('http://localhost/', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: page }));
  await p.goto('http://localhost/');
  say({ kind: 'ready' });
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const c = JSON.parse(line);
    try {
      if (c.op === 'answer-offer') {
        say({ kind: 'answer', sdp: await p.evaluate(([n, s]) => answerOffer(n, s), [c.pc, c.sdp]) });
      } else if (c.op === 'make-offer') {
        say({ kind: 'offer', sdp: await p.evaluate(([n, r, k]) => makeOffer(n, r, k),
          [c.pc, !!c.restart, c.renumber || '']) });
      } else if (c.op === 'apply-answer') {
        await p.evaluate(([n, s]) => applyAnswer(n, s), [c.pc, c.sdp]);
        say({ kind: 'applied' });
      } else if (c.op === 'open') {
        await p.evaluate(([n, l]) => open(n, l), [c.pc, c.label]);
      } else if (c.op === 'encode-vp8') {
        say({ kind: 'frames', frames: await p.evaluate((k) => encodeVP8(k), c.count) });
      } else if (c.op === 'capture') {
        say({ kind: 'captured', ...await p.evaluate(([n, sim]) => capture(n, sim), [c.pc, !!c.simulcast]) });
      } else if (c.op === 'send-stats') {
        say({ kind: 'send-stats', ...await p.evaluate((n) => sendStats(n), c.pc) });
      } else if (c.op === 'media-stats') {
        say({ kind: 'media-stats', inbound: await p.evaluate((n) => mediaStats(n), c.pc) });
      } else if (c.op === 'stats') {
        say({ kind: 'stats', bytesReceived: await p.evaluate((n) => stats(n), c.pc) });
      }
    } catch (e) {
      say({ kind: 'fail', why: String(e.message) });
    }
  }
  await browser.close();
}

main().catch((e) => { say({ kind: 'fail', why: String(e && e.stack || e) }); process.exit(1); });
