import { describe, expect, it } from 'vitest';
import { CODE } from './morse';
import { callsign, WORDS, wordsFor } from './material';

// A fixed sequence, so the test sees the same callsigns every run.
function seq(seed: number): () => number {
  let x = seed;
  return () => {
    x = (x * 1103515245 + 12345) % 2147483648;
    return x / 2147483648;
  };
}

describe('drill material', () => {
  it('makes callsigns in the usual shape, every character sendable', () => {
    const rand = seq(7);
    for (let i = 0; i < 500; i++) {
      const c = callsign(rand);
      expect(c).toMatch(/^[A-Z0-9]{1,2}\d[A-Z]{1,3}(\/P)?$/);
      for (const ch of c) expect(CODE[ch]).toBeDefined();
    }
  });

  it('offers words made of the learnt characters once there are enough of them', () => {
    const few = wordsFor(['K', 'M']);
    expect(few.all).toBe(true);
    expect(few.words).toBe(WORDS);
    const many = wordsFor([...'KMRSUAPTLOWINE']);
    expect(many.all).toBe(false);
    for (const w of many.words) expect([...w].every((c) => 'KMRSUAPTLOWINE'.includes(c))).toBe(true);
    expect(many.words).toContain('TEST');
  });

  it('has only sendable words', () => {
    for (const w of WORDS) for (const ch of w) expect(CODE[ch]).toBeDefined();
  });
});
