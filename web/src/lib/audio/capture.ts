// Microphone capture for transmit. The microphone opens on the first transmission (a user
// gesture, and the browser asks for permission then) and stays open while the page lives, so
// later transmissions do not lose their first syllable to the device starting up. Finished binary
// messages reach `onFrame` only while `sending` is set, which the push-to-talk control ties to
// this browser holding the transmitter.

import txWorkletUrl from './tx-worklet.ts?worker&url';

export class TxCapture {
  private ctx: AudioContext | null = null;
  private stream: MediaStream | null = null;
  private node: AudioWorkletNode | null = null;
  private rate = 0;
  private opening: Promise<void> | null = null;
  private sending = false;
  onFrame: ((frame: ArrayBuffer) => void) | null = null;

  // Why capture cannot work here, or empty when it can.
  static unavailableReason(): string {
    if (typeof window === 'undefined') return 'no browser';
    if (!window.isSecureContext || !navigator.mediaDevices?.getUserMedia) {
      return 'the microphone needs HTTPS (or localhost)';
    }
    return '';
  }

  get open(): boolean {
    return this.node !== null;
  }

  // Opens the microphone resampling to `rate`; reopens when the radio's rate changed.
  ensure(rate: number): Promise<void> {
    if (this.node && this.rate === rate) return Promise.resolve();
    if (this.opening && this.rate === rate) return this.opening;
    this.close();
    this.rate = rate;
    this.opening = this.openAt(rate).catch((err: unknown) => {
      this.close();
      throw err;
    });
    return this.opening;
  }

  private async openAt(rate: number): Promise<void> {
    const why = TxCapture.unavailableReason();
    if (why) throw new Error(why);
    // The radio's own processing shapes transmit audio; the browser's voice-call filters would
    // only add delay and pumping.
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    this.stream = stream;
    const ctx = new AudioContext({ latencyHint: 'interactive' });
    this.ctx = ctx;
    await ctx.audioWorklet.addModule(txWorkletUrl);
    const node = new AudioWorkletNode(ctx, 'quillmoor-tx', {
      numberOfInputs: 1,
      numberOfOutputs: 0,
      channelCount: 1,
      channelCountMode: 'explicit',
      processorOptions: { targetRate: rate, frameMs: 20 },
    });
    node.port.onmessage = (e: MessageEvent<ArrayBuffer>) => {
      if (this.sending) this.onFrame?.(e.data);
    };
    ctx.createMediaStreamSource(stream).connect(node);
    await ctx.resume();
    if (this.ctx !== ctx) {
      // Superseded while opening (a new rate, or closed): this attempt's devices go.
      stream.getTracks().forEach((t) => t.stop());
      void ctx.close().catch(() => undefined);
      return;
    }
    this.node = node;
  }

  setSending(on: boolean): void {
    if (on && !this.sending) this.node?.port.postMessage({ type: 'flush' });
    this.sending = on;
  }

  close(): void {
    this.sending = false;
    this.node?.disconnect();
    this.node = null;
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    const ctx = this.ctx;
    this.ctx = null;
    this.opening = null;
    if (ctx) void ctx.close().catch(() => undefined);
  }
}
