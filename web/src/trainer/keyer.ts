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
