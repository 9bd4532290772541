import { describe, expect, it } from 'vitest';
import { Resampler } from './resampler';

// Level of frequency f in x (sampled at rate), relative to a full-scale sine, in dB. Correlates
// with a sine and a cosine under a Hann window, which keeps leakage from strong tones out.
function levelDb(x: Float32Array, rate: number, f: number): number {
  let re = 0;
  let im = 0;
  let wsum = 0;
  const n = x.length;
  for (let i = 0; i < n; i++) {
    const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    const ph = (2 * Math.PI * f * i) / rate;
    re += x[i]! * w * Math.cos(ph);
    im += x[i]! * w * Math.sin(ph);
    wsum += w;
  }
  const amp = (2 * Math.hypot(re, im)) / wsum;
  return 20 * Math.log10(Math.max(amp, 1e-12));
}

function tone(rate: number, f: number, seconds: number, amp = 1): Float32Array {
  const out = new Float32Array(Math.round(rate * seconds));
  for (let i = 0; i < out.length; i++) out[i] = amp * Math.sin((2 * Math.PI * f * i) / rate);
  return out;
}

// Converts in uneven blocks, as the audio thread and the network deliver them, and drops the
// filter's settling time at the start.
function convert(rs: Resampler, input: Float32Array): Float32Array {
  const parts: Float32Array[] = [];
  const sizes = [128, 7, 333, 960, 1];
  let at = 0;
  for (let k = 0; at < input.length; k++) {
    const n = Math.min(sizes[k % sizes.length]!, input.length - at);
    parts.push(rs.process(input.subarray(at, at + n)));
    at += n;
  }
  const total = parts.reduce((s, p) => s + p.length, 0);
  const out = new Float32Array(total);
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  const settle = Math.ceil(rs.half / rs.nominalStep) + 16;
  return out.subarray(settle, out.length - settle);
}

// Each case converts a fair stretch of audio sample by sample: slow on a loaded machine.
describe('resampler frequency response', { timeout: 60_000 }, () => {
  // Each case: a tone that must pass (within 0.5 dB) or be stopped (at least 60 dB down, measured
  // where it would land after conversion: its alias going down, its image going up).
  const cases: { from: number; to: number; f: number; pass: boolean; at?: number }[] = [
    // microphone to the radio
    { from: 48000, to: 16000, f: 1000, pass: true },
    { from: 48000, to: 16000, f: 6000, pass: true },
    { from: 48000, to: 16000, f: 10000, pass: false, at: 6000 },
    { from: 48000, to: 16000, f: 13000, pass: false, at: 3000 },
    { from: 48000, to: 16000, f: 20000, pass: false, at: 4000 },
    { from: 44100, to: 16000, f: 2500, pass: true },
    { from: 44100, to: 16000, f: 9000, pass: false, at: 7000 },
    { from: 44100, to: 16000, f: 15000, pass: false, at: 1000 },
    { from: 48000, to: 8000, f: 3000, pass: true },
    { from: 48000, to: 8000, f: 5000, pass: false, at: 3000 },
    // radio to the sound card: the images of a 1 kHz tone at 15 and 17 kHz must not appear
    { from: 16000, to: 48000, f: 1000, pass: true },
    { from: 16000, to: 48000, f: 6500, pass: true },
    { from: 16000, to: 48000, f: 1000, pass: false, at: 15000 },
    { from: 16000, to: 48000, f: 1000, pass: false, at: 17000 },
    { from: 16000, to: 44100, f: 3000, pass: false, at: 13000 },
    { from: 12000, to: 48000, f: 2000, pass: true },
    { from: 48000, to: 48000, f: 15000, pass: true },
  ];
  it.each(cases)('$from -> $to Hz, tone $f Hz, pass $pass, measured at $at', ({ from, to, f, pass, at }) => {
    const out = convert(new Resampler(from, to), tone(from, f, 0.5));
    const lvl = levelDb(out, to, at ?? f);
    if (pass) {
      expect(Math.abs(lvl)).toBeLessThan(0.5);
    } else {
      expect(lvl).toBeLessThan(-60);
    }
  });

  it('keeps the length in proportion to the rates, so a stream neither gains nor loses time', () => {
    const rs = new Resampler(44100, 16000);
    let out = 0;
    const block = new Float32Array(128);
    for (let i = 0; i < 44100 / 128 * 10; i++) out += rs.process(block).length;
    const expected = (44100 / 128 * 10 * 128 * 16000) / 44100;
    expect(Math.abs(out - expected)).toBeLessThan(rs.half + 2);
  });

  it('passes DC at unity gain at every fractional position', () => {
    const rs = new Resampler(16000, 44100);
    const out = convert(rs, new Float32Array(4000).fill(0.5));
    for (const v of out) expect(v).toBeCloseTo(0.5, 4);
  });

  it('stretches time when the step is nudged, without changing the level', () => {
    const rs = new Resampler(16000, 48000);
    rs.push(tone(16000, 500, 1, 0.5));
    const out = new Float32Array(60000);
    const n = rs.read(out, 0, rs.nominalStep * 0.98);
    // 2 % slower: about 2 % more output from the same input.
    expect(n / 48000).toBeGreaterThan(1.015);
    expect(n / 48000).toBeLessThan(1.025);
    const mid = out.subarray(2000, n - 2000);
    expect(levelDb(mid, 48000, 500 * 0.98)).toBeGreaterThan(-6.5);
  });

  it('refuses rates that are not positive numbers', () => {
    for (const [a, b] of [[0, 16000], [48000, -1], [NaN, 8000], [48000, Infinity]] as const) {
      expect(() => new Resampler(a, b)).toThrow(RangeError);
    }
  });
});
