// The live channel's binary frames, little-endian throughout. Decoding checks every length
// against the bytes that arrived: a short, long or unknown frame is refused, never read past.

export const FrameSweep = 1;
export const FrameAudio = 2;
export const FrameTXAudio = 3;

export const sweepHeaderLen = 25;
export const audioHeaderLen = 11;

// One scope sweep: amplitudes 0..ampMax, low frequency first.
export interface SweepFrame {
  kind: 'sweep';
  seq: number;
  startHz: number;
  endHz: number;
  outOfRange: boolean;
  ampMax: number;
  bins: Uint8Array;
}

// One block of received audio: signed 16-bit mono samples at `rate` Hz.
export interface AudioFrame {
  kind: 'audio';
  seq: number;
  rate: number;
  samples: Int16Array;
}

export type Frame = SweepFrame | AudioFrame;

export class FrameError extends Error {
  override name = 'FrameError';
}

function u64(view: DataView, at: number): number {
  const v = view.getBigUint64(at, true);
  if (v > BigInt(Number.MAX_SAFE_INTEGER)) throw new FrameError('frequency too large');
  return Number(v);
}

// Decodes one binary message. Throws FrameError for anything that is not a whole sweep or
// audio frame.
export function decodeFrame(data: ArrayBuffer | ArrayBufferView): Frame {
  const view =
    data instanceof ArrayBuffer
      ? new DataView(data)
      : new DataView(data.buffer, data.byteOffset, data.byteLength);
  if (view.byteLength < 1) throw new FrameError('empty frame');
  const kind = view.getUint8(0);
  if (kind === FrameSweep) {
    if (view.byteLength < sweepHeaderLen) throw new FrameError('sweep frame shorter than its header');
    const n = view.getUint16(23, true);
    if (view.byteLength !== sweepHeaderLen + n) {
      throw new FrameError(`sweep frame of ${view.byteLength} bytes announces ${n} bins`);
    }
    const startHz = u64(view, 5);
    const endHz = u64(view, 13);
    return {
      kind: 'sweep',
      seq: view.getUint32(1, true),
      startHz,
      endHz,
      outOfRange: (view.getUint8(21) & 1) !== 0,
      ampMax: view.getUint8(22),
      // A copy: the frame outlives the message buffer in the waterfall's history.
      bins: new Uint8Array(view.buffer.slice(view.byteOffset + sweepHeaderLen, view.byteOffset + sweepHeaderLen + n)),
    };
  }
  if (kind === FrameAudio) {
    if (view.byteLength < audioHeaderLen) throw new FrameError('audio frame shorter than its header');
    const n = view.getUint16(9, true);
    if (view.byteLength !== audioHeaderLen + 2 * n) {
      throw new FrameError(`audio frame of ${view.byteLength} bytes announces ${n} samples`);
    }
    const samples = new Int16Array(n);
    for (let i = 0; i < n; i++) samples[i] = view.getInt16(audioHeaderLen + 2 * i, true);
    return { kind: 'audio', seq: view.getUint32(1, true), rate: view.getUint32(5, true), samples };
  }
  throw new FrameError(`unknown frame type ${kind}`);
}

// A transmit-audio message: the type byte, then the samples as signed 16-bit little-endian.
export function encodeTXAudio(samples: Int16Array): ArrayBuffer {
  const buf = new ArrayBuffer(1 + 2 * samples.length);
  const view = new DataView(buf);
  view.setUint8(0, FrameTXAudio);
  for (let i = 0; i < samples.length; i++) view.setInt16(1 + 2 * i, samples[i]!, true);
  return buf;
}
