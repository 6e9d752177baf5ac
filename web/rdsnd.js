// The remote desktop's sound player, loaded as an audio worklet module from the app's own origin.
// Decoded blocks (planar Float32Arrays, their buffers handed over by postMessage) queue in a ring
// that targets `target` seconds before playing; a dry queue falls silent until the target is
// there again, and beyond three times the target the oldest blocks go, so bursts after a stall
// leave no lasting delay.

export class SndRing {
  constructor(targetFrames) {
    this.target = targetFrames;
    this.q = [];
    this.off = 0;
    this.have = 0;
    this.primed = false;
    this.under = 0;
    this.drop = 0;
    this.n = 0;
  }

  // A block: one Float32Array per channel.
  push(block) {
    if (!block || !block.length || !block[0].length) return;
    this.q.push(block);
    this.have += block[0].length;
    while (this.have > 3 * this.target && this.q.length > 1) {
      const old = this.q.shift();
      this.have -= old[0].length - this.off;
      this.off = 0;
      this.drop++;
    }
  }

  // Fills one quantum of output channels; answers whether anything was played.
  render(out) {
    const len = out[0].length;
    if (!this.primed) {
      if (this.have < this.target) {
        for (const ch of out) ch.fill(0);
        return false;
      }
      this.primed = true;
    }
    let i = 0;
    while (i < len && this.q.length) {
      const b = this.q[0];
      const take = Math.min(len - i, b[0].length - this.off);
      for (let c = 0; c < out.length; c++) {
        out[c].set(b[Math.min(c, b.length - 1)].subarray(this.off, this.off + take), i);
      }
      i += take;
      this.off += take;
      this.have -= take;
      if (this.off >= b[0].length) {
        this.q.shift();
        this.off = 0;
      }
    }
    if (i < len) {
      for (const ch of out) ch.fill(0, i);
      this.primed = false;
      this.under++;
    }
    return true;
  }
}

const Base = globalThis.AudioWorkletProcessor;
if (Base && typeof registerProcessor === 'function') {
  class VlRdSnd extends Base {
    constructor(opts) {
      super();
      const secs = (opts && opts.processorOptions && opts.processorOptions.target) || 0.07;
      this.ring = new SndRing(Math.round(secs * sampleRate));
      this.port.onmessage = (e) => this.ring.push(e.data);
    }

    process(_inputs, outputs) {
      const r = this.ring;
      r.n++;
      if (r.n % 375 === 0) this.port.postMessage({ under: r.under, drop: r.drop, have: r.have / sampleRate });
      const out = outputs[0];
      if (out && out.length) r.render(out);
      return true;
    }
  }
  registerProcessor('vl-rd-snd', VlRdSnd);
}
