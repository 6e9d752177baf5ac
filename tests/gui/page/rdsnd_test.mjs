// The remote desktop sound player's queue: priming to the target, a stall falling silent once and
// waiting for the target again, a burst cut to three times the target, mono on both speakers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SndRing } from '../../../web/rdsnd.js';

const RATE = 48000;
const Q = 128; // one render quantum
const block = (n, v = 0.5, ch = 2) => Array.from({ length: ch }, () => new Float32Array(n).fill(v));
const out = (ch = 2) => Array.from({ length: ch }, () => new Float32Array(Q));

test('silence until the target is queued, then playback; a stall counts one underrun', () => {
  const r = new SndRing(0.07 * RATE); // 3360 frames
  r.push(block(1024));
  r.push(block(1024));
  r.push(block(1024));
  const o = out();
  r.render(o);
  assert.equal(r.primed, false);
  assert.equal(o[0][0], 0);
  r.push(block(1024)); // 4096 ≥ 3360
  r.render(o);
  assert.equal(r.primed, true);
  assert.equal(o[1][5], 0.5);
  // The lane stalls: play out everything, the queue runs dry once and waits for 70 ms again.
  let calls = 0;
  while (r.have > 0) {
    r.render(o);
    calls++;
  }
  r.render(o);
  r.render(o);
  assert.equal(r.under, 1);
  assert.equal(calls, Math.ceil((4096 - Q) / Q));
  r.push(block(1024));
  r.render(o);
  assert.equal(r.primed, false); // 1024 is below the target
  assert.equal(o[0][0], 0);
  for (let i = 0; i < 3; i++) r.push(block(1024));
  r.render(o);
  assert.equal(r.primed, true);
  assert.equal(r.under, 1);
});

test('a burst of 300 ms drops the oldest blocks to at most 210 ms, a partly read one by its rest', () => {
  const r = new SndRing(0.07 * RATE);
  for (let i = 0; i < 4; i++) r.push(block(1024, i + 1));
  const o = out();
  r.render(o); // reads 128 of the first block
  for (let i = 0; i < Math.ceil((0.3 * RATE) / 1024); i++) r.push(block(1024, 9));
  assert.ok(r.have <= 3 * r.target, `have ${r.have}`);
  assert.ok(r.drop > 0);
  assert.equal(r.have, r.q.reduce((n, b) => n + b[0].length, 0) - r.off);
  assert.equal(r.off, 0);
  // A single block bigger than the limit stays.
  const one = new SndRing(100);
  one.push(block(1000));
  assert.equal(one.q.length, 1);
  assert.equal(one.drop, 0);
});

test('mono plays on both channels, blocks join across a quantum', () => {
  const r = new SndRing(100);
  r.push(block(100, 0.25, 1));
  r.push(block(100, 0.75, 1));
  const o = out(2);
  r.render(o);
  assert.equal(o[0][99], 0.25);
  assert.equal(o[1][99], 0.25);
  assert.equal(o[0][100], 0.75);
  assert.equal(o[1][127], 0.75);
  assert.equal(r.have, 72);
});
