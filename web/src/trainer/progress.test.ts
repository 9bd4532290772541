import { describe, expect, it } from 'vitest';
import { LEARNING_ORDER } from './morse';
import { apply, applyAll, emptyProgress, normalise, type Op, type Round } from './progress';

const at = new Date('2026-12-14T01:00:00Z');

function round(id: string, drill: Round['drill'], results: [string, boolean][]): Op {
  const ok = results.filter(([, o]) => o).length;
  return {
    id,
    kind: 'round',
    round: { id, at: at.toISOString(), drill, items: results.length, accuracy: ok / results.length, wpm: 10, charWpm: 20, level: 2 },
    results: results.map(([ch, o]) => ({ ch, ok: o, ms: 800 })),
  };
}

describe('progress document', () => {
  it('applies a round to the character records and the history once, however often it is applied', () => {
    const op = round('r1', 'letters', [
      ['K', true],
      ['M', false],
      ['K', true],
    ]);
    const once = apply(emptyProgress(), op, at);
    expect(once.chars.K).toMatchObject({ n: 2, ok: 2, recent: '11' });
    expect(once.chars.M).toMatchObject({ n: 1, ok: 0, recent: '0' });
    expect(once.rounds.map((r) => r.id)).toEqual(['r1']);
    expect(once.applied).toEqual(['r1']);
    expect(once.updatedAt).toBe(at.toISOString());
    expect(apply(once, op, at)).toBe(once);
    expect(applyAll(once, [op, op], at)).toBe(once);
  });

  it('moves the learner on and speeds up after clean listening rounds only', () => {
    const clean = (id: string, drill: Round['drill']) =>
      round(id, drill, Array.from({ length: 10 }, (_, i) => [LEARNING_ORDER[i % 2]!, true] as [string, boolean]));
    const heard = applyAll(emptyProgress(), [clean('a', 'letters')], at);
    expect(heard.level).toBe(3);
    expect(heard.settings.effWpm).toBe(11);
    // The same results keyed by the learner count for the characters but not the level.
    const keyed = applyAll(emptyProgress(), [clean('b', 'send')], at);
    expect(keyed.level).toBe(2);
    expect(keyed.settings.effWpm).toBe(10);
    expect(keyed.chars[LEARNING_ORDER[0]!]!.n).toBe(5);
  });

  it('takes settings changes within their bounds', () => {
    const doc = apply(emptyProgress(), { id: 's', kind: 'settings', settings: { charWpm: 25, effWpm: 40, toneHz: 5 } }, at);
    expect(doc.settings).toEqual({ charWpm: 25, effWpm: 25, toneHz: 300, volume: 0.5, key: 'straight' });
    expect(apply(doc, { id: 'k', kind: 'settings', settings: { key: 'paddles' } }, at).settings.key).toBe('paddles');
  });

  it('reads any stored document safely, keeping its rev', () => {
    expect(normalise(null)).toEqual(emptyProgress());
    expect(normalise([1, 2])).toEqual(emptyProgress());
    const odd = normalise({
      rev: 7,
      level: 999,
      settings: { charWpm: 'fast', toneHz: 700, key: 'bug' },
      chars: { K: { n: 3, ok: 9, recent: '1x1' }, KM: { n: 1 }, M: 'bad' },
      rounds: [{ id: 'x' }, 5, null],
      applied: ['x', 3],
      other: 'kept out',
    });
    expect(odd.rev).toBe(7);
    expect(odd.level).toBe(LEARNING_ORDER.length);
    expect(odd.settings).toEqual({ charWpm: 20, effWpm: 10, toneHz: 700, volume: 0.5, key: 'straight' });
    expect(odd.chars).toEqual({ K: { n: 3, ok: 3, recent: '11', ms: 0 } });
    expect(odd.rounds).toHaveLength(1);
    expect(odd.applied).toEqual(['x']);
    expect(normalise({ rev: '9' }).rev).toBe(0);
  });
});
