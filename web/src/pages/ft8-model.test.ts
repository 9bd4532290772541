import { describe, expect, it } from 'vitest';
import type { FT8Decode } from '../lib/types';
import { laneAtRadioHz, laneRadioHz, txAudioHz } from '../state/lane';
import type { State } from '../lib/types';
import {
  clockWarning,
  decodeKey,
  engageArgs,
  isWorkedRefusal,
  laneAtFraction,
  lookOf,
  newestFirst,
  rowClass,
  senderOf,
} from './ft8-model';

function decode(text: string, more: Partial<FT8Decode> = {}): FT8Decode {
  return { slot: '120000', snr: -12, dt: 0.3, freqHz: 1234.6, text, tx: false, parity: 0, ...more };
}

describe('sender of a message', () => {
  it.each([
    ['CQ DX W1AW FN43', 'W1AW'],
    ['CQ W1AW FN43', 'W1AW'],
    ['CQ POTA W1AW', 'W1AW'],
    ['CQ NA K1ABC', 'K1ABC'],
    ['W1AW <PJ4/K1ABC> -12', 'PJ4/K1ABC'],
    ['K1ABC W1AW RR73', 'W1AW'],
    // No word after CQ with a digit that is not a grid: the second word.
    ['CQ TEST FN42', 'TEST'],
    ['TNX', ''],
    ['', ''],
  ])('%s gives %j', (text, want) => {
    expect(senderOf(text)).toBe(want);
  });
});

describe('how a decode looks', () => {
  const worked = new Set(['W1AW']);
  it.each([
    { text: 'CQ K1ABC FN42', want: 'ft8-cq', sender: 'K1ABC' },
    { text: 'CQ DX W1AW FN31', want: 'ft8-cq ft8-worked', sender: 'W1AW' },
    { text: 'N0CALL K1ABC -08', want: 'ft8-tous', sender: 'K1ABC' },
    { text: '<N0CALL> W1AW RR73', want: 'ft8-tous ft8-worked', sender: 'W1AW' },
    { text: 'K2XYZ W1AW 73', want: 'ft8-worked', sender: 'W1AW' },
    { text: 'K2XYZ K1ABC FN42', want: '', sender: 'K1ABC' },
    { text: 'CQCQ K1ABC', want: '', sender: 'K1ABC' },
  ])('$text', ({ text, want, sender }) => {
    const look = lookOf(decode(text), 'n0call', worked);
    expect(rowClass(look)).toBe(want);
    expect(look.sender).toBe(sender);
  });

  it('marks a sent line as sent only, whatever it says', () => {
    const look = lookOf(decode('CQ N0CALL FN42', { tx: true }), 'N0CALL', new Set(['N0CALL']));
    expect(rowClass(look)).toBe('ft8-sent');
  });

  it('calls nothing "to us" before the station has a call', () => {
    expect(lookOf(decode('K1ABC W1AW -05'), '', new Set()).toUs).toBe(false);
  });
});

describe('answering a decode', () => {
  it('sends the text, the slot parity, the report and the whole audio frequency', () => {
    expect(engageArgs(decode('CQ K1ABC FN42', { parity: 1, snr: -7, freqHz: 1499.5 }), false)).toEqual({
      text: 'CQ K1ABC FN42',
      id: 1,
      offset: -7,
      value: 1500,
    });
  });

  it('asks to work a station again only when forced', () => {
    expect(engageArgs(decode('CQ W1AW FN31'), true)?.on).toBe(true);
    expect(engageArgs(decode('CQ W1AW FN31'), false)).not.toHaveProperty('on');
  });

  it('keeps the frequency inside what the channel carries', () => {
    expect(engageArgs(decode('CQ K1ABC FN42', { freqHz: -3 }), false)?.value).toBe(0);
    expect(engageArgs(decode('CQ K1ABC FN42', { freqHz: 70000 }), false)?.value).toBe(65535);
  });

  it('does not answer its own transmission', () => {
    expect(engageArgs(decode('CQ N0CALL FN42', { tx: true }), false)).toBeNull();
  });

  it('knows the refusal that asks for a second click', () => {
    expect(isWorkedRefusal('already worked W1AW on 20m FT8; tap again to work them anyway')).toBe(true);
    expect(isWorkedRefusal('start Monitor FT8 first')).toBe(false);
  });

  it('tells lines apart that differ only in slot, frequency or direction', () => {
    const a = decode('CQ K1ABC FN42');
    const keys = new Set([
      decodeKey(a),
      decodeKey({ ...a, slot: '120015' }),
      decodeKey({ ...a, freqHz: 1800 }),
      decodeKey({ ...a, tx: true }),
    ]);
    expect(keys.size).toBe(4);
    expect(decodeKey({ ...a, snr: 3 })).toBe(decodeKey(a));
  });
});

describe('the decode list', () => {
  it('shows the newest first and leaves the snapshot alone', () => {
    const list = [decode('A', { slot: '120000' }), decode('B', { slot: '120015' }), decode('C', { slot: '120030' })];
    expect(newestFirst(list).map((d) => d.text)).toEqual(['C', 'B', 'A']);
    expect(list.map((d) => d.text)).toEqual(['A', 'B', 'C']);
    expect(newestFirst(undefined)).toEqual([]);
  });
});

describe('the transmit lane', () => {
  it.each([
    [0, 200],
    [0.5, 1500],
    [0.50149, 1500],
    [1, 2900],
    [-1, 200],
    [0.9, 2700],
  ])('a click at %f across the strip gives %i Hz', (f, want) => {
    expect(laneAtFraction(f)).toBe(want);
  });

  it.each([
    [14_075_500, 14_074_000, 1500],
    [14_074_204, 14_074_000, 200],
    [14_074_150, 14_074_000, null],
    [14_077_000, 14_074_000, null],
    [14_073_000, 14_074_000, null],
  ])('a waterfall click at %i with the dial at %i gives %j', (click, dial, want) => {
    expect(laneAtRadioHz(click, dial)).toBe(want);
  });

  it('puts the running exchange before the lane on the waterfall', () => {
    expect(txAudioHz(1234, 1800)).toBe(1234);
    expect(txAudioHz(0, 1800)).toBe(1800);
    expect(txAudioHz(undefined, 0)).toBe(0);
    const s = { ft8On: true, freqHz: 14_074_000, ft8TxHz: 0, ft8TxLaneHz: 1800 } as State;
    expect(laneRadioHz(s)).toBe(14_075_800);
    expect(laneRadioHz({ ...s, ft8On: false })).toBeNull();
    expect(laneRadioHz({ ...s, ft8TxLaneHz: 0 })).toBeNull();
  });
});

describe('the clock warning', () => {
  it.each([
    [undefined, ''],
    [0, ''],
    [0.9, ''],
    [-0.9, ''],
    [Number.NaN, ''],
  ])('stays quiet at %s s', (err, want) => {
    expect(clockWarning(err)).toBe(want);
  });

  it('speaks from a second off, saying which way', () => {
    expect(clockWarning(1.4)).toContain('1.4 s ahead of');
    expect(clockWarning(-2)).toContain('2.0 s behind');
  });
});
