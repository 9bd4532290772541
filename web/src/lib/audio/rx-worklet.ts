// Audio-thread half of the receive player: frames posted from the page go into the playout
// buffer, and every render quantum takes one block out of it at the sound card's rate.
/// <reference path="./worklet-scope.d.ts" />

import { JitterBuffer, int16ToFloat } from './jitter';
import type { RxMessage, RxStats } from './rx-protocol';

class RxProcessor extends AudioWorkletProcessor {
  private readonly jb = new JitterBuffer(sampleRate);
  private scratch = new Float32Array(4096);
  private blocks = 0;

  constructor(options?: unknown) {
    super(options);
    this.port.onmessage = (e: MessageEvent<RxMessage>) => {
      const m = e.data;
      if (m.type === 'frame') {
        this.jb.push(int16ToFloat(m.samples, this.scratch), m.rate, m.seq);
      } else if (m.type === 'clear') {
        this.jb.clear();
      }
    };
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const out = outputs[0];
    const ch0 = out?.[0];
    if (ch0) {
      this.jb.pull(ch0);
      for (let c = 1; c < out!.length; c++) out![c]!.set(ch0);
    }
    // About four reports a second for the level and buffer display.
    if (++this.blocks % Math.max(1, Math.round(sampleRate / 128 / 4)) === 0) {
      const stats: RxStats = { type: 'stats', ...this.jb.stats() };
      this.port.postMessage(stats);
    }
    return true;
  }
}

registerProcessor('quillmoor-rx', RxProcessor);
