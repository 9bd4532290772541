// Packing of microphone audio for the live channel: one binary message is the byte 3 followed
// by signed 16-bit little-endian mono samples at the radio's audio rate.

export const FRAME_TX_AUDIO = 3;

// Samples are -1..1 floats; anything beyond is clipped rather than wrapped around, which would
// turn an overdriven microphone into full-scale noise on the air.
export function packTxFrame(samples: ArrayLike<number>): ArrayBuffer {
  const buf = new ArrayBuffer(1 + samples.length * 2);
  const view = new DataView(buf);
  view.setUint8(0, FRAME_TX_AUDIO);
  for (let i = 0; i < samples.length; i++) {
    let v = samples[i]!;
    if (!(v === v)) v = 0; // NaN
    const s = Math.round(v * 32768);
    view.setInt16(1 + i * 2, s > 32767 ? 32767 : s < -32768 ? -32768 : s, true);
  }
  return buf;
}
