import { describe, expect, it } from 'vitest';
import { CODE } from './morse';
import { StraightKeyDecoder, UNKNOWN } from './keyer';

// Keys `text` with the given dit length, scaling each element and gap by `jitter` (a list of
// factors used in turn) as an uneven hand would; gives the time after the last tone.
function key(d: StraightKeyDecoder, text: string, dit: number, jitter: number[] = [1], start = 1000): number {
  let t = start;
  let k = 0;
  const f = () => jitter[k++ % jitter.length]!;
  [...text].forEach((ch, i) => {
    if (ch === ' ') return;
    if (i > 0) t += (text[i - 1] === ' ' ? 7 : 3) * dit * f() - dit;
    for (const el of CODE[ch]!) {
      d.down(t);
      t += (el === '-' ? 3 : 1) * dit * f();
      d.up(t);
      t += dit * f();
    }
  });
  return t - dit;
}

describe('straight key decoding', () => {
  it.each([
    ['at the set speed', 20, 60, [1]],
    ['a slower hand', 20, 90, [1]],
    ['a faster hand', 20, 45, [1]],
    ['uneven timing', 18, 70, [1, 1.25, 0.8, 1.15, 0.9]],
  ])('reads words %s', (_, wpm, dit, jitter) => {
    const d = new StraightKeyDecoder(wpm);
    const end = key(d, 'CQ DE G4XYZ', dit, jitter);
    // Nothing more is keyed: the last character ends after its silence.
    expect(d.flush(end + 1.5 * dit)).toBe(false);
    expect(d.flush(end + 4 * dit)).toBe(true);
    expect(d.text).toBe('CQ DE G4XYZ');
    // A long silence at the end adds no trailing space.
    d.flush(end + 20 * dit);
    expect(d.text).toBe('CQ DE G4XYZ');
  });

  it('follows a change of speed within a few characters', () => {
    const d = new StraightKeyDecoder(25);
    const end = key(d, 'PARIS PARIS', 100);
    d.flush(end + 10 * 100);
    expect(d.text.split(' ')[1]).toBe('PARIS');
    expect(d.dit).toBeGreaterThan(80);
  });

  it('marks a pattern that is no character and ignores key repeat', () => {
    const d = new StraightKeyDecoder(20);
    let t = 0;
    for (let i = 0; i < 8; i++) {
      d.down(t);
      d.down(t + 10); // the keyboard's auto-repeat
      d.up(t + 60);
      t += 120;
    }
    d.flush(t + 1000);
    expect(d.text).toBe(UNKNOWN);
    expect(d.marks).toHaveLength(8);
  });
});
