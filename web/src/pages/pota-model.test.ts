import { describe, expect, it } from 'vitest';
import { ageText, radioModeFor, selfSpot, spotMode, spotsOn, spotTime, type POTASpot } from './pota-model';

function spot(freqHz: number, mode = 'CW'): POTASpot {
  return { activator: 'K1ABC', reference: 'K-0001', park: 'Acadia', location: 'US-ME', mode, freqHz, at: '2026-12-14T01:00:00' };
}

describe('tuning to a POTA spot', () => {
  it.each([
    ['CW', 14_062_000, 'CW'],
    ['SSB', 7_185_000, 'LSB'],
    ['SSB', 14_285_000, 'USB'],
    ['ssb', 3_900_000, 'LSB'],
    ['PHONE', 21_300_000, 'USB'],
    ['FT8', 14_074_000, 'USB'],
    ['FM', 146_520_000, 'FM'],
    ['AM', 3_885_000, 'AM'],
    ['RTTY', 14_080_000, 'RTTY'],
    ['OLIVIA', 14_072_000, null],
    ['', 14_072_000, null],
  ])('%s on %i tunes in %j', (mode, hz, want) => {
    expect(radioModeFor(mode, hz)).toBe(want);
  });
});

describe('POTA spots by band', () => {
  it('keeps the spots inside the band edges, edges included', () => {
    const list = [spot(14_000_000), spot(14_350_000), spot(14_350_001), spot(7_030_000), spot(13_999_999)];
    expect(spotsOn(list, '20m').map((s) => s.freqHz)).toEqual([14_000_000, 14_350_000]);
    expect(spotsOn(list, '40m').map((s) => s.freqHz)).toEqual([7_030_000]);
    expect(spotsOn(list, '')).toHaveLength(5);
  });
});

describe('spot times', () => {
  it.each([
    ['2026-12-14T01:00:00', Date.UTC(2026, 11, 14, 1, 0, 0)],
    ['2026-12-14T01:00:00Z', Date.UTC(2026, 11, 14, 1, 0, 0)],
    ['2026-12-14T03:00:00+02:00', Date.UTC(2026, 11, 14, 1, 0, 0)],
    ['', null],
    ['yesterday', null],
  ])('%j reads as UTC %j', (text, want) => {
    expect(spotTime(text)).toBe(want);
  });

  it('says how long ago', () => {
    const at = Date.UTC(2026, 11, 14, 1, 0, 0);
    expect(ageText(at, at + 59_000)).toBe('now');
    expect(ageText(at, at + 4 * 60_000 + 5_000)).toBe('4 min');
    expect(ageText(at, at + 125 * 60_000)).toBe('2 h');
    // A spot time a little ahead of this browser's clock is not shown as negative.
    expect(ageText(at, at - 30_000)).toBe('now');
    expect(ageText(null, at)).toBe('');
  });
});

describe('self-spot', () => {
  const radio = { myCall: 'n0call', freqHz: 14_285_000, mode: 'USB', connected: true };

  it('posts the park and comment and shows what the daemon will post', () => {
    expect(selfSpot(radio, ' k-0001 ', '  QRT at 18z ')).toEqual({
      body: { reference: 'K-0001', comments: 'QRT at 18z' },
      call: 'N0CALL',
      freqHz: 14_285_000,
      mode: 'SSB',
    });
  });

  it.each([
    ['no park', radio, '', /park reference/],
    ['a park that is no reference', radio, 'Acadia', /not a park reference/],
    ['no call', { ...radio, myCall: ' ' }, 'K-0001', /callsign in Settings/],
    ['no radio', { ...radio, connected: false }, 'K-0001', /not connected/],
    ['no frequency', { ...radio, freqHz: 0 }, 'K-0001', /not connected/],
    ['no state yet', null, 'K-0001', /Waiting/],
  ])('refuses with %s', (_name, station, ref, want) => {
    const r = selfSpot(station, ref, '');
    expect(typeof r).toBe('string');
    expect(r).toMatch(want);
  });

  it.each([
    ['USB', 'SSB'],
    ['LSB', 'SSB'],
    ['CW', 'CW'],
    ['FM', 'FM'],
  ])('a radio on %s spots %s', (radioMode, want) => {
    expect(spotMode(radioMode)).toBe(want);
  });
});
