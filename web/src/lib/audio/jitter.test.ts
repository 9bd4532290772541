import { describe, expect, it } from 'vitest';
import { JitterBuffer } from './jitter';

// A small seeded generator, so every run sees the same arrival pattern.
function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

interface Run {
  fills: number[]; // fill in ms after every output block, once a second
  underrunsAfterStart: number;
  trimmedMs: number;
  outputSamples: number;
  silentBlocksAfterStart: number;
}

// Plays `seconds` of a radio stream through the buffer: the radio makes 20 ms frames at
// `frameRate` (its clock off by `drift`, 0.003 = 0.3 % fast), they arrive after a random network
// delay of up to `jitterMs` (in order), and the sound card pulls 128-sample blocks at `outRate`.
function simulate(opts: {
  seconds: number;
  frameRate?: number;
  outRate?: number;
  drift?: number;
  jitterMs?: number;
  pauses?: { atSec: number; forSec: number }[]; // the network stalls, then delivers at once
  seed?: number;
}): Run & { jb: JitterBuffer } {
  const frameRate = opts.frameRate ?? 16000;
  const outRate = opts.outRate ?? 48000;
  const drift = opts.drift ?? 0;
  const jitter = opts.jitterMs ?? 0;
  const rand = rng(opts.seed ?? 1);
  const jb = new JitterBuffer(outRate);
  const frameLen = frameRate / 50;
  const framePeriod = 0.02 / (1 + drift);
  const frame = new Float32Array(frameLen).fill(0.25);
  const block = new Float32Array(128);
  const run: Run = { fills: [], underrunsAfterStart: 0, trimmedMs: 0, outputSamples: 0, silentBlocksAfterStart: 0 };
  let nextFrame = 0; // radio time of the next frame
  let lastArrival = 0;
  let seq = 0;
  const arrivals: { at: number; seq: number }[] = [];
  let started = false;
  let underrunsAtStart = 0;
  const blocks = Math.floor((opts.seconds * outRate) / 128);
  for (let b = 0; b < blocks; b++) {
    const now = (b * 128) / outRate;
    while (nextFrame <= now + 1) {
      let at = Math.max(lastArrival, nextFrame + rand() * (jitter / 1000));
      for (const p of opts.pauses ?? []) {
        if (at >= p.atSec && at < p.atSec + p.forSec) at = p.atSec + p.forSec;
      }
      lastArrival = at;
      arrivals.push({ at, seq: seq++ });
      nextFrame += framePeriod;
    }
    while (arrivals.length && arrivals[0]!.at <= now) {
      const a = arrivals.shift()!;
      jb.push(frame, frameRate, a.seq);
    }
    const sounded = jb.pull(block);
    if (!started && sounded) {
      started = true;
      underrunsAtStart = jb.stats().underruns;
    }
    if (started && !sounded) run.silentBlocksAfterStart++;
    run.outputSamples += 128;
    if (b % Math.round(outRate / 128) === 0) run.fills.push(jb.stats().fillMs);
  }
  const st = jb.stats();
  run.underrunsAfterStart = st.underruns - underrunsAtStart;
  run.trimmedMs = st.trimmedMs;
  return { ...run, jb };
}

// The simulations play a minute of audio each: slow on a loaded machine.
describe('receive playout buffer', { timeout: 60_000 }, () => {
  it('waits for its target before playing, then plays', () => {
    const jb = new JitterBuffer(48000, { targetMs: 150 });
    const block = new Float32Array(128);
    const frame = new Float32Array(320).fill(0.5);
    for (let i = 0; i < 6; i++) jb.push(frame, 16000, i); // 120 ms
    expect(jb.pull(block)).toBe(false);
    expect(block.every((v) => v === 0)).toBe(true);
    for (let i = 6; i < 9; i++) jb.push(frame, 16000, i); // 180 ms
    expect(jb.pull(block)).toBe(true);
    expect(jb.stats().playing).toBe(true);
  });

  // Radio and sound-card clocks never agree exactly and the network delivers in lumps; in each
  // case the delay must stay near the target for a whole minute without running dry.
  const cases = [
    { name: 'steady stream', drift: 0, jitterMs: 5 },
    { name: 'network jitter of 60 ms', drift: 0, jitterMs: 60 },
    { name: 'radio clock 0.3 % fast', drift: 0.003, jitterMs: 20 },
    { name: 'radio clock 0.3 % slow', drift: -0.003, jitterMs: 20 },
    { name: '44.1 kHz sound card, 8 kHz radio', drift: 0.001, jitterMs: 30, frameRate: 8000, outRate: 44100 },
  ];
  it.each(cases)('$name: neither drifts nor stutters', (c) => {
    const r = simulate({ seconds: 60, ...c });
    const settled = r.fills.slice(10);
    for (const f of settled) {
      expect(f).toBeGreaterThan(40);
      expect(f).toBeLessThan(260);
    }
    // No creeping delay: the last ten seconds sit near the target as the first ten did.
    const tail = settled.slice(-10).reduce((a, b) => a + b, 0) / 10;
    expect(Math.abs(tail - 150)).toBeLessThan(60);
    expect(r.underrunsAfterStart).toBe(0);
    expect(r.silentBlocksAfterStart).toBe(0);
    expect(r.trimmedMs).toBe(0);
    // Steering never pushes the pitch further than the limit.
    expect(Math.abs(r.jb.stats().rate - 1)).toBeLessThanOrEqual(0.01 + 1e-9);
  });

  it('after a stall it drops the backlog instead of playing it late', () => {
    const r = simulate({ seconds: 20, jitterMs: 5, pauses: [{ atSec: 5, forSec: 3 }] });
    // The three seconds that arrive at once are trimmed down to about the target.
    expect(r.trimmedMs).toBeGreaterThan(2000);
    expect(Math.max(...r.fills.slice(9))).toBeLessThan(420);
    const tail = r.fills.slice(-5).reduce((a, b) => a + b, 0) / 5;
    expect(Math.abs(tail - 150)).toBeLessThan(80);
  });

  it('runs dry without a click and fills up again before resuming', () => {
    const jb = new JitterBuffer(48000, { targetMs: 100 });
    const frame = new Float32Array(320).fill(0.8);
    for (let i = 0; i < 6; i++) jb.push(frame, 16000, i);
    const block = new Float32Array(128);
    let last = 0;
    let biggestStep = 0;
    jb.pull(block); // the start from silence is a step of its own; the end is what counts here
    last = block[127]!;
    for (let b = 1; b < 60; b++) {
      jb.pull(block);
      for (const v of block) {
        biggestStep = Math.max(biggestStep, Math.abs(v - last));
        last = v;
      }
    }
    expect(jb.stats().underruns).toBe(1);
    // The fade-out never jumps from full level to silence in one sample.
    expect(biggestStep).toBeLessThan(0.2);
    expect(jb.pull(block)).toBe(false);
  });

  it('starts afresh when the frame rate changes', () => {
    const jb = new JitterBuffer(48000, { targetMs: 100 });
    for (let i = 0; i < 10; i++) jb.push(new Float32Array(320), 16000, i);
    expect(jb.fillMs()).toBeGreaterThan(150);
    jb.push(new Float32Array(480), 24000, 10);
    expect(jb.fillMs()).toBeLessThan(21);
    expect(jb.stats().playing).toBe(false);
  });
});
