import { describe, expect, it } from 'vitest';
import { LEARNING_ORDER } from './morse';
import {
  adaptEffWpm,
  addResult,
  emptyStat,
  nextLevel,
  pickChar,
  scoreAnswer,
  sendingScore,
  type CharStat,
} from './score';

describe('answer scoring', () => {
  it.each([
    ['exact, any case and spacing', 'G4XYZ', ' g4xyz ', 5, 0, 'YYYYY'],
    ['one dropped letter costs one', 'PARIS', 'PRIS', 4, 1, 'YNYYY'],
    ['one wrong letter costs one', 'PARIS', 'PAROS', 4, 1, 'YYYNY'],
    ['an extra letter costs one but loses none', 'TEST', 'TEAST', 4, 1, 'YYYY'],
    ['nothing typed', 'CQ', '', 0, 2, 'NN'],
    ['spaces between words are not scored', 'CQ DE', 'CQDE', 4, 0, 'YYYY'],
    ['all wrong', 'ABC', 'XYZ', 0, 3, 'NNN'],
  ])('%s', (_, sent, typed, correct, errors, marks) => {
    const s = scoreAnswer(sent, typed);
    expect(s.correct).toBe(correct);
    expect(s.errors).toBe(errors);
    expect(s.results.map((r) => (r.ok ? 'Y' : 'N')).join('')).toBe(marks);
    expect(s.results.map((r) => r.ch).join('')).toBe(sent.replace(/ /g, '').toUpperCase());
  });
});

function stat(recent: string, ms = 0): CharStat {
  return { n: recent.length, ok: [...recent].filter((c) => c === '1').length, recent, ms };
}

describe('character records', () => {
  it('keeps the last ten outcomes and smooths the answer time of copied ones', () => {
    let s = emptyStat();
    for (let i = 0; i < 12; i++) s = addResult(s, { ch: 'K', ok: i % 4 !== 0, ms: 1000 });
    expect(s.n).toBe(12);
    expect(s.ok).toBe(9);
    expect(s.recent).toBe('1101110111');
    expect(s.ms).toBe(1000);
    s = addResult(s, { ch: 'K', ok: true, ms: 2000 });
    expect(s.ms).toBe(1200);
    // A miss says nothing about answer speed.
    expect(addResult(s, { ch: 'K', ok: false, ms: 9000 }).ms).toBe(1200);
  });
});

describe('adaptive character set', () => {
  const first = LEARNING_ORDER.slice(0, 2);

  it('adds the next character only when every one in the set is copied reliably', () => {
    const good = Object.fromEntries(first.map((c) => [c, stat('1111111111')]));
    expect(nextLevel(2, LEARNING_ORDER, good)).toBe(3);
    // One weak character holds the learner back.
    expect(nextLevel(2, LEARNING_ORDER, { ...good, [first[1]!]: stat('1111110101') })).toBe(2);
    // Too few recent attempts of one character.
    expect(nextLevel(2, LEARNING_ORDER, { ...good, [first[0]!]: stat('1111') })).toBe(2);
    // Nothing heard yet.
    expect(nextLevel(2, LEARNING_ORDER, {})).toBe(2);
    // At 90 % exactly it moves on.
    expect(nextLevel(2, LEARNING_ORDER, { ...good, [first[0]!]: stat('1111111110') })).toBe(3);
  });

  it('never goes past the whole alphabet or below the starting set', () => {
    const all = Object.fromEntries(LEARNING_ORDER.map((c) => [c, stat('1111111111')]));
    expect(nextLevel(LEARNING_ORDER.length, LEARNING_ORDER, all)).toBe(LEARNING_ORDER.length);
    expect(nextLevel(0, LEARNING_ORDER, {})).toBe(2);
  });

  it('asks for weak and new characters more often', () => {
    const set = ['K', 'M', 'R'];
    const stats = { K: stat('1111111111', 600), M: stat('0000011111', 600), R: stat('1111111111', 600) };
    const counts: Record<string, number> = { K: 0, M: 0, R: 0 };
    // An even spread of random numbers shows the chances exactly.
    for (let i = 0; i < 1000; i++) counts[pickChar(set, stats, () => (i + 0.5) / 1000)]!++;
    expect(counts.M!).toBeGreaterThan(counts.K! * 2);
    // The newest of the set is favoured over an equally good older one.
    expect(counts.R!).toBeGreaterThan(counts.K!);
    expect(counts.K!).toBeGreaterThan(0);
  });

  it('moves the effective speed by one within its bounds', () => {
    expect(adaptEffWpm(10, 20, 0.96)).toBe(11);
    expect(adaptEffWpm(10, 20, 0.85)).toBe(10);
    expect(adaptEffWpm(10, 20, 0.5)).toBe(9);
    expect(adaptEffWpm(20, 20, 1)).toBe(20);
    expect(adaptEffWpm(5, 20, 0)).toBe(5);
  });
});

describe('sending score', () => {
  it('measures speed from the dit length and steadiness from the spread', () => {
    // 60 ms dits and 180 ms dahs: 20 wpm, perfectly even.
    expect(sendingScore([60, 180, 60, 180], [false, true, false, true])).toEqual({ wpm: 20, steadiness: 1 });
    const uneven = sendingScore([40, 240, 80, 120], [false, true, false, true])!;
    expect(uneven.wpm).toBe(20);
    expect(uneven.steadiness).toBeLessThan(0.8);
    expect(sendingScore([], [])).toBeUndefined();
  });
});
