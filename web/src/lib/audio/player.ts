// Receive audio on the page: binary audio frames go to an audio-thread processor that resamples
// them to the sound card's rate through a small playout buffer. Browsers start audio only from a
// user gesture, so `start` must be called from one (a click on the listen button). Where the
// audio thread is unavailable (a plain-HTTP address other than localhost), the same buffer runs
// on the page through a script processor, which still plays smoothly at a little more delay.

import { JitterBuffer, int16ToFloat } from './jitter';
import type { RxMessage, RxStats } from './rx-protocol';
import rxWorkletUrl from './rx-worklet.ts?worker&url';

export interface AudioFrameIn {
  seq: number;
  rate: number;
  samples: Int16Array;
}

export class RxPlayer {
  private ctx: AudioContext | null = null;
  private gain: GainNode | null = null;
  private node: AudioWorkletNode | null = null;
  private fallback: { node: ScriptProcessorNode; jb: JitterBuffer } | null = null;
  private volume = 0.8;
  private muted = false;
  private starting: Promise<void> | null = null;
  onStats: ((s: RxStats) => void) | null = null;

  get running(): boolean {
    return this.ctx !== null && this.ctx.state === 'running';
  }

  // Opens the sound output. Call from a user gesture; calling again resumes a suspended output.
  start(): Promise<void> {
    if (this.ctx) return this.ctx.resume();
    if (!this.starting) {
      this.starting = this.open().catch((err: unknown) => {
        this.starting = null;
        this.close();
        throw err;
      });
    }
    return this.starting;
  }

  private async open(): Promise<void> {
    const ctx = new AudioContext({ latencyHint: 'interactive' });
    this.ctx = ctx;
    const gain = ctx.createGain();
    gain.connect(ctx.destination);
    this.gain = gain;
    this.applyGain();
    if (ctx.audioWorklet) {
      await ctx.audioWorklet.addModule(rxWorkletUrl);
      const node = new AudioWorkletNode(ctx, 'quillmoor-rx', {
        numberOfInputs: 0,
        numberOfOutputs: 1,
        outputChannelCount: [1],
      });
      node.port.onmessage = (e: MessageEvent<RxStats>) => this.onStats?.(e.data);
      node.connect(gain);
      this.node = node;
    } else {
      const jb = new JitterBuffer(ctx.sampleRate, { targetMs: 200 });
      const node = ctx.createScriptProcessor(2048, 0, 1);
      let blocks = 0;
      node.onaudioprocess = (e) => {
        jb.pull(e.outputBuffer.getChannelData(0));
        if (++blocks % 5 === 0) this.onStats?.({ type: 'stats', ...jb.stats() });
      };
      node.connect(gain);
      this.fallback = { node, jb };
    }
    await ctx.resume();
  }

  // Hands one received frame to the player; ignored until the output has been started.
  feed(frame: AudioFrameIn): void {
    if (this.node) {
      const msg: RxMessage = { type: 'frame', samples: frame.samples, rate: frame.rate, seq: frame.seq };
      this.node.port.postMessage(msg);
    } else if (this.fallback) {
      this.fallback.jb.push(int16ToFloat(frame.samples), frame.rate, frame.seq);
    }
  }

  setVolume(v: number): void {
    this.volume = Math.max(0, Math.min(1, v));
    this.applyGain();
  }

  setMuted(m: boolean): void {
    this.muted = m;
    this.applyGain();
    // Unmuting should play what comes now, not the half second that queued while muted.
    if (!m) this.clear();
  }

  // Drops queued audio, for example after the channel reconnected.
  clear(): void {
    if (this.node) this.node.port.postMessage({ type: 'clear' } satisfies RxMessage);
    this.fallback?.jb.clear();
  }

  private applyGain(): void {
    if (!this.gain || !this.ctx) return;
    // Perceived loudness follows the square of the slider better than the slider itself.
    const g = this.muted ? 0 : this.volume * this.volume;
    this.gain.gain.setTargetAtTime(g, this.ctx.currentTime, 0.02);
  }

  close(): void {
    this.node?.disconnect();
    this.fallback?.node.disconnect();
    this.node = null;
    this.fallback = null;
    this.gain = null;
    const ctx = this.ctx;
    this.ctx = null;
    this.starting = null;
    if (ctx) void ctx.close().catch(() => undefined);
  }
}
