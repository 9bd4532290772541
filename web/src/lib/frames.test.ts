import { describe, expect, it } from 'vitest';
import { decodeFrame, encodeTXAudio, FrameError } from './frames';

// A sweep frame laid out byte by byte as the daemon writes it.
function sweep(opts: { seq: number; start: bigint; end: bigint; flags: number; ampMax: number; bins: number[]; n?: number }) {
  const buf = new ArrayBuffer(25 + opts.bins.length);
  const v = new DataView(buf);
  v.setUint8(0, 1);
  v.setUint32(1, opts.seq, true);
  v.setBigUint64(5, opts.start, true);
  v.setBigUint64(13, opts.end, true);
  v.setUint8(21, opts.flags);
  v.setUint8(22, opts.ampMax);
  v.setUint16(23, opts.n ?? opts.bins.length, true);
  opts.bins.forEach((b, i) => v.setUint8(25 + i, b));
  return buf;
}

function audio(seq: number, rate: number, samples: number[], n = samples.length) {
  const buf = new ArrayBuffer(11 + 2 * samples.length);
  const v = new DataView(buf);
  v.setUint8(0, 2);
  v.setUint32(1, seq, true);
  v.setUint32(5, rate, true);
  v.setUint16(9, n, true);
  samples.forEach((s, i) => v.setInt16(11 + 2 * i, s, true));
  return buf;
}

describe('sweep frames', () => {
  it('decodes every header field and the bins, little-endian', () => {
    const f = decodeFrame(
      sweep({ seq: 0xdeadbeef, start: 14_049_000n, end: 14_099_000n, flags: 1, ampMax: 160, bins: [0, 7, 160, 255] }),
    );
    expect(f).toEqual({
      kind: 'sweep',
      seq: 0xdeadbeef,
      startHz: 14_049_000,
      endHz: 14_099_000,
      outOfRange: true,
      ampMax: 160,
      bins: new Uint8Array([0, 7, 160, 255]),
    });
  });

  it('reads only bit 0 of the flags', () => {
    const f = decodeFrame(sweep({ seq: 1, start: 1n, end: 2n, flags: 0xfe, ampMax: 1, bins: [] }));
    expect(f.kind === 'sweep' && f.outOfRange).toBe(false);
  });

  it('reads a frame inside a larger buffer and keeps its bins after the buffer changes', () => {
    const raw = new Uint8Array(sweep({ seq: 2, start: 7_000_000n, end: 7_100_000n, flags: 0, ampMax: 100, bins: [1, 2, 3] }));
    const outer = new Uint8Array(raw.length + 8);
    outer.set(raw, 4);
    const view = outer.subarray(4, 4 + raw.length);
    const f = decodeFrame(view);
    outer.fill(9);
    expect(f.kind === 'sweep' && [...f.bins]).toEqual([1, 2, 3]);
  });

  it.each([
    ['shorter than its header', sweep({ seq: 1, start: 1n, end: 2n, flags: 0, ampMax: 1, bins: [] }).slice(0, 24)],
    ['fewer bins than announced', sweep({ seq: 1, start: 1n, end: 2n, flags: 0, ampMax: 1, bins: [1, 2], n: 3 })],
    ['more bytes than announced', sweep({ seq: 1, start: 1n, end: 2n, flags: 0, ampMax: 1, bins: [1, 2, 3], n: 2 })],
    ['a frequency past what a number holds exactly', sweep({ seq: 1, start: 1n << 60n, end: 2n, flags: 0, ampMax: 1, bins: [] })],
  ])('refuses a frame %s', (_name, buf) => {
    expect(() => decodeFrame(buf)).toThrow(FrameError);
  });
});

describe('audio frames', () => {
  it('decodes signed samples at an odd offset', () => {
    const f = decodeFrame(audio(77, 16000, [0, 1, -1, 32767, -32768]));
    expect(f).toEqual({ kind: 'audio', seq: 77, rate: 16000, samples: new Int16Array([0, 1, -1, 32767, -32768]) });
  });

  it.each([
    ['shorter than its header', audio(1, 8000, []).slice(0, 10)],
    ['an odd byte cut from the last sample', audio(1, 8000, [5, 6]).slice(0, 14)],
    ['more samples announced than sent', audio(1, 8000, [5, 6], 3)],
  ])('refuses a frame %s', (_name, buf) => {
    expect(() => decodeFrame(buf)).toThrow(FrameError);
  });
});

describe('other frames', () => {
  it.each([
    ['empty', new ArrayBuffer(0)],
    ['of an unknown type', new Uint8Array([9, 0, 0]).buffer],
    ['of the transmit type, which only the browser sends', new Uint8Array([3, 0, 0]).buffer],
  ])('refuses a frame that is %s', (_name, buf) => {
    expect(() => decodeFrame(buf)).toThrow(FrameError);
  });
});

describe('transmit audio', () => {
  it('puts byte 3 first and the samples little-endian after it', () => {
    const bytes = new Uint8Array(encodeTXAudio(new Int16Array([1, -2, 0x1234])));
    expect([...bytes]).toEqual([3, 0x01, 0x00, 0xfe, 0xff, 0x34, 0x12]);
  });
});
