// The trainer's sound: a sine tone switched on and off with short ramps (a hard switch clicks
// and splatters, on the air and in the ear), either along a prepared list of spans for the
// listening drills or by the learner's key for the sending drill.
import type { Span } from './morse';

// Rise and fall of each element: long enough to be click-free, short enough for 40 wpm.
const RAMP_S = 0.005;
// Scheduling starts this far ahead, so the first element is never cut short.
const LEAD_S = 0.06;

export interface Playing {
  done: Promise<void>;
  stop(): void;
}

export class TonePlayer {
  private ctx: AudioContext | null = null;
  private osc: OscillatorNode | null = null;
  private gain: GainNode | null = null;
  private endTimer: ReturnType<typeof setTimeout> | null = null;
  private finish: (() => void) | null = null;

  // Makes the audio context; call from a key press or click, where browsers allow sound.
  start(): void {
    if (!this.ctx) {
      const Ctor = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
      if (!Ctor) return;
      this.ctx = new Ctor();
      this.gain = this.ctx.createGain();
      this.gain.gain.value = 0;
      this.osc = this.ctx.createOscillator();
      this.osc.type = 'sine';
      this.osc.connect(this.gain).connect(this.ctx.destination);
      this.osc.start();
    }
    void this.ctx.resume().catch(() => undefined);
  }

  get available(): boolean {
    return this.ctx !== null;
  }

  // Plays the spans; `done` settles when the last tone has ended (also when stopped).
  play(list: readonly Span[], toneHz: number, volume: number): Playing {
    this.stop();
    const total = list.reduce((s, x) => s + x.ms, 0);
    let resolve!: () => void;
    const done = new Promise<void>((r) => (resolve = r));
    this.finish = resolve;
    const ctx = this.ctx;
    if (ctx && this.osc && this.gain) {
      const g = this.gain.gain;
      const now = ctx.currentTime;
      this.osc.frequency.setValueAtTime(toneHz, now);
      g.cancelScheduledValues(now);
      g.setValueAtTime(0, now);
      let t = now + LEAD_S;
      for (const s of list) {
        const len = s.ms / 1000;
        if (s.on) {
          const ramp = Math.min(RAMP_S, len / 3);
          g.setValueAtTime(0, t);
          g.linearRampToValueAtTime(volume, t + ramp);
          g.setValueAtTime(volume, t + len - ramp);
          g.linearRampToValueAtTime(0, t + len);
        }
        t += len;
      }
    }
    // The page's clock decides the end, so a drill goes on even where the sound card's clock
    // does not run (no output device).
    this.endTimer = setTimeout(() => this.end(), LEAD_S * 1000 + total + 20);
    return { done, stop: () => this.stop() };
  }

  // Switches the tone on or off now: the sidetone of the learner's key.
  key(on: boolean, toneHz: number, volume: number): void {
    const ctx = this.ctx;
    if (!ctx || !this.osc || !this.gain) return;
    const g = this.gain.gain;
    const now = ctx.currentTime;
    this.osc.frequency.setValueAtTime(toneHz, now);
    g.cancelScheduledValues(now);
    g.setValueAtTime(g.value, now);
    g.linearRampToValueAtTime(on ? volume : 0, now + RAMP_S);
  }

  stop(): void {
    if (this.ctx && this.gain) {
      const now = this.ctx.currentTime;
      this.gain.gain.cancelScheduledValues(now);
      this.gain.gain.setValueAtTime(this.gain.gain.value, now);
      this.gain.gain.linearRampToValueAtTime(0, now + RAMP_S);
    }
    this.end();
  }

  private end(): void {
    if (this.endTimer) clearTimeout(this.endTimer);
    this.endTimer = null;
    const f = this.finish;
    this.finish = null;
    f?.();
  }
}
