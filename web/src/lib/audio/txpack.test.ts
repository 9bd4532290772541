import { describe, expect, it } from 'vitest';
import { packTxFrame } from './txpack';

describe('transmit frame packing', () => {
  it('puts the frame type first and the samples as signed 16-bit little-endian', () => {
    const buf = packTxFrame([0, 0.5, -0.5, 1, -1]);
    const b = new Uint8Array(buf);
    expect(b.length).toBe(11);
    expect(b[0]).toBe(3);
    const v = new DataView(buf);
    expect([1, 3, 5, 7, 9].map((o) => v.getInt16(o, true))).toEqual([0, 16384, -16384, 32767, -32768]);
    // Little-endian: 16384 is 0x4000, low byte first.
    expect([b[3], b[4]]).toEqual([0x00, 0x40]);
  });

  it('clips overdriven and broken samples instead of wrapping them', () => {
    const v = new DataView(packTxFrame([1.7, -3, NaN, Infinity, -Infinity]));
    expect([1, 3, 5, 7, 9].map((o) => v.getInt16(o, true))).toEqual([32767, -32768, 0, 32767, -32768]);
  });
});
