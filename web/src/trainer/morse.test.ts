import { describe, expect, it } from 'vitest';
import { CODE, decodePattern, durationMs, LEARNING_ORDER, spans, timing } from './morse';

describe('morse timing', () => {
  it('runs "PARIS " in one minute divided by the speed, with or without stretched gaps', () => {
    for (const [c, s] of [
      [20, 20],
      [20, 10],
      [25, 12],
      [15, 5],
    ] as const) {
      const t = timing(c, s);
      // One "PARIS" plus the word gap that follows it.
      const ms = durationMs(spans('PARIS', t)) + t.wordGapMs;
      expect(ms).toBeCloseTo(60000 / s, 6);
      expect(t.ditMs).toBeCloseTo(1200 / c, 9);
    }
  });

  it('never spaces characters closer than their own speed', () => {
    const t = timing(15, 30);
    expect(t.charGapMs).toBeCloseTo(3 * t.ditMs, 9);
    expect(t.wordGapMs).toBeCloseTo(7 * t.ditMs, 9);
  });

  it('lays out elements, character gaps and one word gap per run of spaces', () => {
    const t = { ditMs: 10, charGapMs: 30, wordGapMs: 70 };
    expect(spans('et  a', t)).toEqual([
      { on: true, ms: 10 },
      { on: false, ms: 30 },
      { on: true, ms: 30 },
      { on: false, ms: 70 },
      { on: true, ms: 10 },
      { on: false, ms: 10 },
      { on: true, ms: 30 },
    ]);
    // Characters without code are dropped rather than sent as silence.
    expect(spans('E#T', t)).toEqual(spans('ET', t));
    expect(spans('  ', t)).toEqual([]);
  });
});

describe('morse table', () => {
  it('decodes every pattern back to its character', () => {
    for (const [ch, code] of Object.entries(CODE)) expect(decodePattern(code)).toBe(ch);
    expect(decodePattern('........')).toBeUndefined();
  });

  it('teaches every character exactly once', () => {
    expect(new Set(LEARNING_ORDER).size).toBe(LEARNING_ORDER.length);
    expect([...LEARNING_ORDER].sort()).toEqual(Object.keys(CODE).sort());
  });
});
