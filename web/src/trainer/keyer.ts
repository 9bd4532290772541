// Reading what the learner keys on a straight key (a held key on the keyboard): tone lengths
// become dits and dahs, silences end characters and words. The dit length follows the
// learner's own speed, starting from the speed set for the drill, so a slower or faster hand
// is still read correctly.
import { decodePattern, DIT_PER_WPM } from './morse';

// A pattern that is no character shows as this.
export const UNKNOWN = '*';

export class StraightKeyDecoder {
  private ditMs: number;
  private readonly minDit: number;
  private readonly maxDit: number;
  private pattern = '';
  private downAt: number | null = null;
  private upAt: number | null = null;
  private spaced = true;
  // The decoded text so far.
  text = '';
  // Every keyed tone (ms) and whether it was read as a dah, for the timing score.
  readonly marks: number[] = [];
  readonly dahs: boolean[] = [];

  constructor(wpm: number) {
    this.ditMs = DIT_PER_WPM / wpm;
    this.minDit = this.ditMs / 2.5;
    this.maxDit = this.ditMs * 2.5;
  }

  get dit(): number {
    return this.ditMs;
  }

  // The pattern of the character being keyed, not yet ended by a silence.
  get pending(): string {
    return this.pattern;
  }

  down(t: number): void {
    if (this.downAt !== null) return; // key repeat
    if (this.upAt !== null) this.gap(t - this.upAt);
    this.downAt = t;
  }

  up(t: number): void {
    if (this.downAt === null) return;
    const mark = Math.max(0, t - this.downAt);
    this.downAt = null;
    this.upAt = t;
    // A tone of more than two dits is a dah (a dah is three, a dit one).
    const dah = mark > 2 * this.ditMs;
    this.pattern += dah ? '-' : '.';
    this.marks.push(mark);
    this.dahs.push(dah);
    const unit = dah ? mark / 3 : mark;
    this.ditMs = Math.min(this.maxDit, Math.max(this.minDit, this.ditMs * 0.75 + unit * 0.25));
  }

  // Ends a character or word whose silence has lasted long enough by `t`; true when the text
  // changed. Called from a timer while the key is up.
  flush(t: number): boolean {
    if (this.downAt !== null || this.upAt === null) return false;
    return this.gap(t - this.upAt, true);
  }

  private gap(ms: number, fromTimer = false): boolean {
    let changed = false;
    // Silences of more than two dits end the character (inside a character they are one dit,
    // between characters three), of more than five the word (between words seven).
    if (ms > 2 * this.ditMs && this.pattern) {
      this.text += decodePattern(this.pattern) ?? UNKNOWN;
      this.pattern = '';
      this.spaced = false;
      changed = true;
    }
    if (ms > 5 * this.ditMs && !this.spaced && !this.pattern) {
      // From the timer the space is not written yet: the next tone writes it, so a finished
      // answer has no trailing space.
      if (!fromTimer) {
        this.text += ' ';
        this.spaced = true;
        changed = true;
      }
    }
    return changed;
  }
}

export type Paddle = 'dit' | 'dah';

// An iambic keyer for two paddles (two keys on the keyboard): holding one sends its element
// again and again at the set speed, holding both alternates dits and dahs, and a paddle
// touched while an element is being sent is remembered and sent next, as on a real keyer.
// Time comes from the caller: `tick` is called often (every few ms) with the current time, and
// the keyer calls `tone` at the exact times the tone should switch.
export class IambicKeyer {
  private held = { dit: false, dah: false };
  private memory = { dit: false, dah: false };
  private last: Paddle | null = null;
  // The element being sent: its tone ends at `toneEnd`, the gap after it at `gapEnd`.
  private current: { toneEnd: number; gapEnd: number; toneOn: boolean } | null = null;

  constructor(
    private readonly ditMs: number,
    private readonly tone: (on: boolean, t: number) => void,
  ) {}

  press(p: Paddle, down: boolean, t: number): void {
    this.held[p] = down;
    if (down) this.memory[p] = true;
    this.tick(t);
  }

  get busy(): boolean {
    return this.current !== null;
  }

  tick(t: number): void {
    for (;;) {
      const c = this.current;
      if (c) {
        if (c.toneOn && t >= c.toneEnd) {
          c.toneOn = false;
          this.tone(false, c.toneEnd);
        }
        if (t < c.gapEnd) return;
        this.current = null;
      }
      const next = this.choose();
      if (!next) {
        this.last = null;
        return;
      }
      // The next element starts where the gap ended, not when this tick happened to run.
      const start = c ? c.gapEnd : t;
      const len = (next === 'dah' ? 3 : 1) * this.ditMs;
      this.memory[next] = false;
      this.last = next;
      this.current = { toneEnd: start + len, gapEnd: start + len + this.ditMs, toneOn: true };
      this.tone(true, start);
    }
  }

  private choose(): Paddle | null {
    const dit = this.held.dit || this.memory.dit;
    const dah = this.held.dah || this.memory.dah;
    if (dit && dah) return this.last === 'dit' ? 'dah' : 'dit';
    if (dit) return 'dit';
    if (dah) return 'dah';
    return null;
  }
}
