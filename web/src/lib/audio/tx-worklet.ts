// Audio-thread half of the microphone path: takes the microphone at the sound card's rate,
// low-passes and resamples it to the radio's rate, and posts ready-to-send binary messages of
// 20 ms each to the page.
/// <reference path="./worklet-scope.d.ts" />

import { Resampler } from './resampler';
import { packTxFrame } from './txpack';

interface TxOptions {
  processorOptions?: { targetRate?: number; frameMs?: number };
}

class TxProcessor extends AudioWorkletProcessor {
  private readonly rs: Resampler;
  private readonly frame: Float32Array;
  private fill = 0;
  private readonly out = new Float32Array(1024);

  constructor(options?: unknown) {
    super(options);
    const po = (options as TxOptions | undefined)?.processorOptions ?? {};
    const rate = po.targetRate && po.targetRate > 0 ? po.targetRate : 16000;
    this.rs = new Resampler(sampleRate, rate);
    this.frame = new Float32Array(Math.max(1, Math.round((rate * (po.frameMs ?? 20)) / 1000)));
    this.port.onmessage = (e: MessageEvent<{ type: string }>) => {
      // Drop what was captured before a new transmission, so it starts with the words spoken now.
      if (e.data?.type === 'flush') {
        this.rs.reset();
        this.fill = 0;
      }
    };
  }

  process(inputs: Float32Array[][]): boolean {
    const input = inputs[0]?.[0];
    if (!input) return true;
    this.rs.push(input);
    for (;;) {
      const n = this.rs.read(this.out);
      if (n === 0) break;
      let i = 0;
      while (i < n) {
        const take = Math.min(n - i, this.frame.length - this.fill);
        this.frame.set(this.out.subarray(i, i + take), this.fill);
        this.fill += take;
        i += take;
        if (this.fill === this.frame.length) {
          const msg = packTxFrame(this.frame);
          this.port.postMessage(msg, [msg]);
          this.fill = 0;
        }
      }
    }
    return true;
  }
}

registerProcessor('quillmoor-tx', TxProcessor);
