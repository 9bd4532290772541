import { describe, expect, it } from 'vitest';
import { distanceText, fromPSK, gridCentre, mapPoints, pathTo, plot, stationsOf } from './ft8-heard-model';

describe('grid locators', () => {
  it.each([
    ['FN31', 41.5, -73],
    ['fn31', 41.5, -73],
    ['JO01', 51.5, 1],
    ['AA00', -89.5, -179],
    ['RR99', 89.5, 179],
    ['FN', 45, -70],
    ['FN31pr', 41.729_166, -72.708_333],
  ])('%s is centred at %f, %f', (grid, lat, lon) => {
    const c = gridCentre(grid)!;
    expect(c.lat).toBeCloseTo(lat, 4);
    expect(c.lon).toBeCloseTo(lon, 4);
  });

  it.each(['', 'F', 'FN3', 'SS00', 'FN31P', 'FN31ZZ', '31FN', 'FN 31'])('%j is no locator', (grid) => {
    expect(gridCentre(grid)).toBeNull();
  });
});

describe('paths', () => {
  it('measures the great circle and the bearing', () => {
    // Newington (FN31) to London (IO91): about 5,300 km, north-east.
    const p = pathTo(gridCentre('FN31')!, gridCentre('IO91')!);
    expect(p.km).toBeGreaterThan(5200);
    expect(p.km).toBeLessThan(5500);
    expect(p.bearing).toBeGreaterThan(40);
    expect(p.bearing).toBeLessThan(60);
    // Due west along the equator.
    expect(pathTo({ lat: 0, lon: 10 }, { lat: 0, lon: 0 }).bearing).toBeCloseTo(270, 6);
    expect(pathTo({ lat: 0, lon: 0 }, { lat: 0, lon: 0 }).km).toBe(0);
  });

  it('writes the distance only when both grids are known', () => {
    expect(distanceText('FN31', 'FN31')).toBe('0 km');
    expect(distanceText('FN31', 'FN42')).toMatch(/^\d+ km$/);
    expect(distanceText('', 'FN42')).toBe('');
    expect(distanceText('FN31', '')).toBe('');
  });

  it('puts the map corners where they belong', () => {
    expect(plot({ lat: 90, lon: -180 }, 360, 180)).toEqual({ x: 0, y: 0 });
    expect(plot({ lat: -90, lon: 180 }, 360, 180)).toEqual({ x: 360, y: 180 });
    expect(plot({ lat: 0, lon: 0 }, 360, 180)).toEqual({ x: 180, y: 90 });
  });
});

describe('PSK Reporter receivers', () => {
  it('names the band and reads the time', () => {
    const h = fromPSK({ receiver: 'DL1ABC', grid: 'JO62', freqHz: 14_075_512, mode: 'FT8', snr: -14, at: '2026-12-14T01:02:03Z' });
    expect(h).toEqual({ call: 'DL1ABC', grid: 'JO62', band: '20m', mode: 'FT8', snr: -14, atMs: Date.UTC(2026, 11, 14, 1, 2, 3) });
    expect(fromPSK({ receiver: 'X', grid: '', freqHz: 1, mode: 'FT8', snr: 0, at: '' }).band).toBe('');
  });
});

describe('decode-sharing answers', () => {
  const entry = { receiver: 'k1abc', grid: 'fn42', band: '20m', mode: 'ft8', snr: -7.4, at: '2026-12-14T01:00:00Z' };

  it.each([
    ['a bare list', [entry]],
    ['a list under "heard"', { call: 'W1AW', heard: [entry] }],
    ['a list under "stations"', { stations: [entry] }],
    ['a list under "reports"', { count: 1, reports: [entry] }],
  ])('reads %s', (_name, doc) => {
    expect(stationsOf(doc)).toEqual([
      { call: 'K1ABC', grid: 'FN42', band: '20m', mode: 'FT8', snr: -7, atMs: Date.UTC(2026, 11, 14, 1, 0, 0) },
    ]);
  });

  it('takes other names for the same facts and skips entries without a call', () => {
    const got = stationsOf([
      { call: 'G4XYZ', locator: 'IO91', freqHz: 7_074_000, time: 1_797_000_000 },
      { grid: 'FN31' },
      'W1AW',
      null,
    ]);
    expect(got).toEqual([{ call: 'G4XYZ', grid: 'IO91', band: '40m', mode: '', snr: null, atMs: 1_797_000_000_000 }]);
  });

  it.each([null, 'text', 42, {}, { error: 'x' }])('gives nothing for %j', (doc) => {
    expect(stationsOf(doc)).toEqual([]);
  });
});

describe('map points', () => {
  it('places each call once, by its first locator, and leaves out the unplaceable', () => {
    const s = (call: string, grid: string) => ({ call, grid, band: '', mode: '', snr: null, atMs: null });
    const pts = mapPoints([s('K1ABC', 'FN42'), s('K1ABC', 'JO62'), s('W1AW', ''), s('G4XYZ', 'IO91')]);
    expect(pts.map((p) => [p.call, p.grid])).toEqual([
      ['K1ABC', 'FN42'],
      ['G4XYZ', 'IO91'],
    ]);
  });
});
