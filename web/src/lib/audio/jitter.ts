// The receive side's playout buffer. Audio frames arrive from the network in bursts and at the
// radio's clock; the sound card pulls fixed blocks at its own clock. The buffer holds about
// `targetMs` of audio: it waits until that much has arrived before it starts, then plays a hair
// faster when it holds more and a hair slower when it holds less (at most `maxAdjust`, a pitch
// change no ear notices on voice), so the delay neither creeps up nor runs dry. A burst far above
// the target (a tab woken from the background, a stalled connection catching up) is trimmed back
// at once rather than played late; running dry fades out and waits for the target again.
//
// It runs inside the audio thread, so it allocates nothing per block.

import { Resampler } from './resampler';

export interface JitterOptions {
  targetMs?: number; // fill the buffer steers towards
  maxMs?: number; // above this the oldest audio is dropped down to the target
  maxAdjust?: number; // largest relative change of the playback rate
  // Time constant of the fill average that steers the rate, in seconds: frames arrive in lumps,
  // so the rate follows the average, not each lump.
  smoothingSec?: number;
}

export interface JitterStats {
  playing: boolean;
  fillMs: number; // audio queued right now
  averageMs: number; // the smoothed fill that steers the rate
  rate: number; // current playback rate relative to nominal (1 = exact)
  underruns: number; // times the buffer ran dry while playing
  trimmedMs: number; // audio dropped because the buffer ran too full
}

export class JitterBuffer {
  readonly outRate: number;
  private readonly targetMs: number;
  private readonly maxMs: number;
  private readonly maxAdjust: number;
  private readonly smoothingSec: number;
  private rs: Resampler | null = null;
  private playing = false;
  private avgMs = 0;
  private rate = 1;
  private underruns = 0;
  private trimmedMs = 0;
  private lastSample = 0; // for a click-free fade when running dry
  private lastSeq: number | null = null;

  constructor(outRate: number, opts: JitterOptions = {}) {
    this.outRate = outRate;
    this.targetMs = opts.targetMs ?? 150;
    this.maxMs = opts.maxMs ?? 400;
    this.maxAdjust = opts.maxAdjust ?? 0.01;
    this.smoothingSec = opts.smoothingSec ?? 1;
  }

  // Queues one frame of samples (scaled to -1..1) at its own rate. A change of rate, or a
  // sequence number that jumps backwards (the radio's stream restarted), starts afresh.
  push(samples: ArrayLike<number>, rate: number, seq?: number): void {
    if (!(rate > 0)) return;
    const restarted = seq !== undefined && this.lastSeq !== null && seq < this.lastSeq &&
      this.lastSeq - seq > 1000;
    if (seq !== undefined) this.lastSeq = seq;
    if (!this.rs || this.rs.inRate !== rate || restarted) {
      this.rs = new Resampler(rate, this.outRate);
      this.playing = false;
      this.avgMs = 0;
    }
    this.rs.push(samples);
    const fill = this.fillMs();
    if (fill > this.maxMs) {
      const drop = Math.floor(((fill - this.targetMs) / 1000) * this.rs.inRate);
      const dropped = this.rs.skip(drop);
      this.trimmedMs += (dropped / this.rs.inRate) * 1000;
      this.avgMs = this.fillMs();
    }
  }

  fillMs(): number {
    if (!this.rs) return 0;
    return (Math.max(0, this.rs.queued() - this.rs.half) / this.rs.inRate) * 1000;
  }

  // Fills one output block. Gives false when it wrote only silence.
  pull(out: Float32Array): boolean {
    const rs = this.rs;
    if (!rs) {
      out.fill(0);
      return false;
    }
    const fill = this.fillMs();
    if (!this.playing) {
      if (fill < this.targetMs) {
        out.fill(0);
        return false;
      }
      this.playing = true;
      this.avgMs = fill;
    }
    // Steer towards the target: proportional to the relative error of the smoothed fill.
    const alpha = Math.min(1, out.length / (this.outRate * this.smoothingSec));
    this.avgMs += alpha * (fill - this.avgMs);
    const err = (this.avgMs - this.targetMs) / this.targetMs;
    this.rate = 1 + Math.max(-this.maxAdjust, Math.min(this.maxAdjust, err * this.maxAdjust * 2));
    const n = rs.read(out, 0, rs.nominalStep * this.rate);
    if (n > 0) this.lastSample = out[n - 1]!;
    if (n < out.length) {
      // Ran dry: fade the last value out over the rest of the block instead of a click, then
      // wait for the buffer to fill again.
      const rest = out.length - n;
      for (let i = n; i < out.length; i++) {
        this.lastSample *= 0.9;
        out[i] = this.lastSample;
      }
      if (rest > 0) {
        this.underruns++;
        this.playing = false;
        this.lastSample = 0;
      }
    }
    return true;
  }

  stats(): JitterStats {
    return {
      playing: this.playing,
      fillMs: this.fillMs(),
      averageMs: this.avgMs,
      rate: this.rate,
      underruns: this.underruns,
      trimmedMs: this.trimmedMs,
    };
  }

  // Drops everything queued (mute, a new stream): playback resumes once the target has filled.
  clear(): void {
    this.rs?.reset();
    this.playing = false;
    this.avgMs = 0;
    this.lastSample = 0;
    this.lastSeq = null;
  }
}

// Converts signed 16-bit samples to the -1..1 range Web Audio works in.
export function int16ToFloat(src: Int16Array, dst?: Float32Array): Float32Array {
  const out = dst && dst.length >= src.length ? dst.subarray(0, src.length) : new Float32Array(src.length);
  for (let i = 0; i < src.length; i++) out[i] = src[i]! / 32768;
  return out;
}
