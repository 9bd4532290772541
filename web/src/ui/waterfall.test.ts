import { describe, expect, it } from 'vitest';
import { colourTable, level } from './waterfall';

// The bytes of a packed colour as ImageData holds them: R, G, B, A.
function rgba(word: number): number[] {
  return [...new Uint8Array(new Uint32Array([word]).buffer)];
}

describe('waterfall colours', () => {
  const lut = colourTable();
  const lum = (i: number) => {
    const [r, g, b] = rgba(lut[i]!);
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
  };

  it('is opaque everywhere, near black when quiet and white when loudest', () => {
    expect(lut).toHaveLength(256);
    for (let i = 0; i < 256; i++) expect(rgba(lut[i]!)[3]).toBe(255);
    expect(rgba(lut[0]!).slice(0, 3)).toEqual([0, 0, 8]);
    expect(rgba(lut[255]!).slice(0, 3)).toEqual([255, 255, 255]);
  });

  it('never gets darker as the signal grows, up to the yellow of a strong signal', () => {
    // Past yellow the scale turns to red and white, which read as louder by hue.
    for (let i = 1; i <= 165; i++) expect(lum(i)).toBeGreaterThanOrEqual(lum(i - 1) - 0.5);
  });

  it.each([
    [0, 160, 0],
    [80, 160, 128],
    [160, 160, 255],
    [255, 160, 255],
    [10, 0, 0],
  ])('amplitude %d of %d is colour %d', (v, max, want) => {
    expect(level(v, max)).toBe(want);
  });
});
