import { describe, expect, it } from 'vitest';
import { ago, attenuatorDB, formatFreq, formatOffset, modeStep, parseFreqInput, snap } from './format';

describe('formatFreq', () => {
  it.each([
    [14_074_000, '14.074.000'],
    [7_000_001, '7.000.001'],
    [1_810_500, '1.810.500'],
    [144_300_000, '144.300.000'],
    [475_999, '0.475.999'],
    [0, '--.---.---'],
    [Number.NaN, '--.---.---'],
  ])('%d Hz reads %s', (hz, want) => {
    expect(formatFreq(hz)).toBe(want);
  });
});

describe('parseFreqInput', () => {
  it.each<[string, number | null]>([
    ['14.074', 14_074_000],
    ['7,1', 7_100_000],
    ['14074', 14_074_000],
    ['14074.5 khz', 14_074_500],
    ['7100', 7_100_000],
    ['1840', 1_840_000],
    ['14074000', 14_074_000],
    ['144.300 MHz', 144_300_000],
    ['3.5m', 3_500_000],
    ['500 Hz', 500],
    ['475k', 475_000],
    ['  21.0745  ', 21_074_500],
    ['', null],
    ['abc', null],
    ['14.074.000', null],
    ['-7', null],
    ['0', null],
  ])('%j is %j Hz', (text, want) => {
    expect(parseFreqInput(text)).toBe(want);
  });
});

describe('modeStep and snap', () => {
  it.each([
    ['CW', 14_030_127, 14_030_130],
    ['cw-r', 14_030_124, 14_030_120],
    ['USB', 14_074_049, 14_074_000],
    ['LSB', 7_150_051, 7_150_100],
    ['AM', 7_200_400, 7_200_000],
    ['FM', 29_602_600, 29_605_000],
  ])('%s snaps %d to %d', (mode, hz, want) => {
    expect(snap(hz, modeStep(mode))).toBe(want);
  });
});

describe('small formats', () => {
  it.each([
    [0x20, 20],
    [0x06, 6],
    [0x12, 12],
    [0, 0],
  ])('attenuator byte %d is %d dB', (b, db) => {
    expect(attenuatorDB(b)).toBe(db);
  });

  it.each([
    [120, '+120 Hz'],
    [-1250, '−1.25 kHz'],
    [0, '0 Hz'],
  ])('offset %d reads %s', (hz, want) => {
    expect(formatOffset(hz)).toBe(want);
  });

  it.each([
    ['2026-01-01T00:00:00Z', Date.parse('2026-01-01T00:00:02Z'), 'now'],
    ['2026-01-01T00:00:00Z', Date.parse('2026-01-01T00:00:40Z'), '40 s'],
    ['2026-01-01T00:00:00Z', Date.parse('2026-01-01T00:03:10Z'), '3 min'],
    ['2026-01-01T00:00:00Z', Date.parse('2026-01-01T02:10:00Z'), '2 h'],
    ['not a time', 0, ''],
  ])('%s seen at %d is %j ago', (iso, now, want) => {
    expect(ago(iso, now)).toBe(want);
  });
});
