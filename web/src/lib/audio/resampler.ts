// Streaming sample-rate converter for the audio paths: receive audio arrives at the radio's rate
// and plays at the sound card's, microphone audio is captured at the sound card's rate and must
// reach the radio at its own. A windowed-sinc kernel (Kaiser window) low-passes at the lower of
// the two Nyquist frequencies, so nothing above it aliases into the passband on the way down and
// no images appear on the way up. The kernel is tabulated for a fixed number of phases and
// interpolated between them, so each output sample costs one multiply-add per tap.
//
// The step between output samples may be nudged while running (the receive jitter buffer plays a
// little faster or slower to hold its fill); the filter's cutoff stays where it was designed.

export interface ResamplerOptions {
  // Zero crossings of the kernel on each side at the cutoff frequency: longer is sharper.
  zeroCrossings?: number;
  // Cutoff as a fraction of the lower Nyquist frequency (the -6 dB point of the kernel).
  cutoff?: number;
  // Kaiser window shape: about 8 gives some 80 dB of stopband.
  beta?: number;
  // Kernel phases tabulated between two input samples.
  phases?: number;
}

function besselI0(x: number): number {
  // Power series; converges quickly for the arguments a Kaiser window uses.
  let sum = 1;
  let term = 1;
  const q = (x * x) / 4;
  for (let k = 1; k < 64; k++) {
    term *= q / (k * k);
    sum += term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

export class Resampler {
  readonly inRate: number;
  readonly outRate: number;
  // Input samples advanced per output sample at the nominal ratio.
  readonly nominalStep: number;
  // Half the kernel length in input samples: the converter looks this far back and ahead.
  readonly half: number;

  private readonly taps: number;
  private readonly phases: number;
  private readonly table: Float32Array; // (phases + 1) rows of `taps` weights
  private buf: Float32Array;
  private len = 0; // valid samples in buf
  private pos: number; // position of the next output sample, in input samples from buf[0]

  constructor(inRate: number, outRate: number, opts: ResamplerOptions = {}) {
    if (!(inRate > 0) || !(outRate > 0) || !isFinite(inRate) || !isFinite(outRate)) {
      throw new RangeError(`bad sample rates ${inRate} -> ${outRate}`);
    }
    this.inRate = inRate;
    this.outRate = outRate;
    this.nominalStep = inRate / outRate;
    const zc = opts.zeroCrossings ?? 16;
    const cutoff = opts.cutoff ?? 0.9;
    const beta = opts.beta ?? 8.5;
    this.phases = opts.phases ?? 256;
    // Cutoff relative to the input's Nyquist frequency.
    const fc = cutoff * Math.min(1, outRate / inRate);
    this.half = Math.ceil(zc / fc);
    this.taps = 2 * this.half;
    this.table = new Float32Array((this.phases + 1) * this.taps);
    const i0beta = besselI0(beta);
    for (let p = 0; p <= this.phases; p++) {
      const frac = p / this.phases;
      let sum = 0;
      const row = p * this.taps;
      for (let j = 0; j < this.taps; j++) {
        // Distance from the output instant to input sample j of the window.
        const x = frac + this.half - 1 - j;
        const r = x / this.half;
        let w = 0;
        if (Math.abs(r) < 1) {
          const arg = Math.PI * fc * x;
          const sinc = x === 0 ? 1 : Math.sin(arg) / arg;
          w = fc * sinc * (besselI0(beta * Math.sqrt(1 - r * r)) / i0beta);
        }
        this.table[row + j] = w;
        sum += w;
      }
      // Unity gain at DC for every phase, so a fractional position never changes the level.
      if (sum !== 0) for (let j = 0; j < this.taps; j++) this.table[row + j] = this.table[row + j]! / sum;
    }
    this.buf = new Float32Array(Math.max(4096, this.taps * 4));
    this.pos = 0;
    this.reset();
  }

  // Forgets every queued sample and starts again from silence.
  reset(): void {
    this.buf.fill(0);
    // Silence as history before the first sample, so the first output lands on it.
    this.len = this.half - 1;
    this.pos = this.half - 1;
  }

  // Input samples queued ahead of the next output instant.
  queued(): number {
    return Math.max(0, this.len - this.pos);
  }

  push(samples: ArrayLike<number>): void {
    const n = samples.length;
    if (n === 0) return;
    this.compact();
    if (this.len + n > this.buf.length) {
      let size = this.buf.length;
      while (size < this.len + n) size *= 2;
      const next = new Float32Array(size);
      next.set(this.buf.subarray(0, this.len));
      this.buf = next;
    }
    for (let i = 0; i < n; i++) this.buf[this.len + i] = samples[i]!;
    this.len += n;
  }

  // Drops up to n queued input samples without playing them; gives how many were dropped.
  skip(n: number): number {
    const k = Math.max(0, Math.min(Math.floor(n), Math.floor(this.queued()) - this.half));
    this.pos += k;
    return k;
  }

  // Whether one more output sample can be made at the current position.
  private ready(): boolean {
    return Math.floor(this.pos) + this.half < this.len;
  }

  // Writes converted samples into out[from..] until it is full or the input runs short, moving
  // `step` input samples per output sample (the nominal ratio unless given). Gives the number
  // written.
  read(out: Float32Array, from = 0, step = this.nominalStep): number {
    const table = this.table;
    const taps = this.taps;
    const phases = this.phases;
    const buf = this.buf;
    let i = from;
    while (i < out.length && this.ready()) {
      const n0 = Math.floor(this.pos);
      const ph = (this.pos - n0) * phases;
      const p = Math.floor(ph);
      const t = ph - p;
      const rowA = p * taps;
      const rowB = rowA + taps;
      const base = n0 - (this.half - 1);
      let a = 0;
      let b = 0;
      for (let j = 0; j < taps; j++) {
        const x = buf[base + j]!;
        a += x * table[rowA + j]!;
        b += x * table[rowB + j]!;
      }
      out[i++] = a + (b - a) * t;
      this.pos += step;
    }
    return i - from;
  }

  // Converts a whole block: everything pushed so far that can be converted comes out.
  process(input: ArrayLike<number>, step = this.nominalStep): Float32Array {
    this.push(input);
    const room = Math.ceil(this.queued() / step) + 2;
    const out = new Float32Array(room);
    const n = this.read(out, 0, step);
    return out.subarray(0, n);
  }

  // Moves the samples still needed to the front of the buffer.
  private compact(): void {
    const keepFrom = Math.floor(this.pos) - (this.half - 1);
    if (keepFrom <= 0 || keepFrom < this.buf.length / 2) return;
    this.buf.copyWithin(0, keepFrom, this.len);
    this.len -= keepFrom;
    this.pos -= keepFrom;
  }
}
