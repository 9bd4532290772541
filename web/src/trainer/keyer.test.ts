import { describe, expect, it } from 'vitest';
import { CODE } from './morse';
import { IambicKeyer, StraightKeyDecoder, UNKNOWN, type Paddle } from './keyer';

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

describe('iambic keyer', () => {
  // Runs the keyer with ticks every 3 ms and gives the tones it made as [start, length] pairs.
  function run(events: [number, Paddle, boolean][], until: number, dit = 60) {
    const tones: [number, number][] = [];
    let onAt = -1;
    const k = new IambicKeyer(dit, (on, t) => {
      if (on) onAt = t;
      else tones.push([onAt, t - onAt]);
    });
    let e = 0;
    for (let t = 0; t <= until; t += 3) {
      while (e < events.length && events[e]![0] <= t) {
        const [at, p, down] = events[e++]!;
        k.press(p, down, at);
      }
      k.tick(t);
    }
    return tones;
  }

  it.each([
    ['a held paddle repeats its element with one dit between', [[0, 'dit', true], [150, 'dit', false]], [[0, 60], [120, 60]]],
    [
      'squeezing both alternates, starting with the first touched',
      [[0, 'dah', true], [10, 'dit', true], [400, 'dah', false], [400, 'dit', false]],
      [[0, 180], [240, 60], [360, 180]],
    ],
    [
      'a paddle tapped during an element is sent next',
      [[0, 'dit', true], [20, 'dah', true], [40, 'dah', false], [50, 'dit', false]],
      [[0, 60], [120, 180]],
    ],
    ['a tap shorter than an element still sends it whole', [[0, 'dah', true], [5, 'dah', false]], [[0, 180]]],
  ] as [string, [number, Paddle, boolean][], [number, number][]][])('%s', (_, events, tones) => {
    expect(run(events, 1500)).toEqual(tones);
  });

  it('keys characters the decoder reads back', () => {
    const d = new StraightKeyDecoder(20);
    const k = new IambicKeyer(60, (on, t) => (on ? d.down(t) : d.up(t)));
    // C (-.-.) squeezed with dah first, then after a character's pause E (a dit tap).
    k.press('dah', true, 0);
    k.press('dit', true, 10);
    let t = 0;
    for (; t <= 2000; t += 3) {
      if (t === 600) {
        k.press('dah', false, t);
        k.press('dit', false, t);
      }
      if (t === 900) k.press('dit', true, t);
      if (t === 930) k.press('dit', false, t);
      k.tick(t);
      d.flush(t);
    }
    expect(d.text).toBe('CE');
  });
});
