// Morse code: the character table, the order in which a learner meets the characters, and the
// timing of a text as a list of tone and silence lengths.
//
// Timing follows the usual "PARIS" convention: a dit is 1200/wpm ms, a dah three dits, one dit
// between the elements of a character, three between characters and seven between words. The
// characters can be sent faster than the text as a whole (Farnsworth spacing): each character
// keeps its own speed and the gaps between characters and words are stretched so the whole
// runs at the slower effective speed; a learner then hears each character as one sound.

export const CODE: Readonly<Record<string, string>> = {
  A: '.-', B: '-...', C: '-.-.', D: '-..', E: '.', F: '..-.', G: '--.', H: '....', I: '..', J: '.---',
  K: '-.-', L: '.-..', M: '--', N: '-.', O: '---', P: '.--.', Q: '--.-', R: '.-.', S: '...', T: '-',
  U: '..-', V: '...-', W: '.--', X: '-..-', Y: '-.--', Z: '--..',
  '0': '-----', '1': '.----', '2': '..---', '3': '...--', '4': '....-',
  '5': '.....', '6': '-....', '7': '--...', '8': '---..', '9': '----.',
  '.': '.-.-.-', ',': '--..--', '?': '..--..', '/': '-..-.', '=': '-...-',
};

const DECODE: ReadonlyMap<string, string> = new Map(Object.entries(CODE).map(([ch, code]) => [code, ch]));

// The character for a pattern of dits and dahs, or undefined for one that means nothing.
export function decodePattern(pattern: string): string | undefined {
  return DECODE.get(pattern);
}

// The order in which characters are learnt: two to start, one more each time the learner
// copies the set reliably. Characters that sound alike are far apart.
export const LEARNING_ORDER = 'KMRSUAPTLOWI.NJEF0Y,VG5/Q9ZH38B?427C1D6X='.split('');

export const DIT_PER_WPM = 1200;

export interface Timing {
  ditMs: number;
  // Gaps between characters and between words, stretched when the effective speed is lower.
  charGapMs: number;
  wordGapMs: number;
}

// Timing for characters at `charWpm` and text at `effWpm` (never faster than the characters).
export function timing(charWpm: number, effWpm: number): Timing {
  const c = Math.max(1, charWpm);
  const s = Math.min(Math.max(1, effWpm), c);
  const ditMs = DIT_PER_WPM / c;
  if (s >= c) return { ditMs, charGapMs: 3 * ditMs, wordGapMs: 7 * ditMs };
  // "PARIS " is 50 dits: 31 inside its characters and 19 in the gaps. At the effective speed
  // the word takes 60/s seconds; the characters take 31 dits at their own speed, and what is
  // left is shared out over the 19 gap units (3 after each of four characters, 7 after the word).
  const gapUnitMs = ((60000 / s) - 31 * ditMs) / 19;
  return { ditMs, charGapMs: 3 * gapUnitMs, wordGapMs: 7 * gapUnitMs };
}

// One stretch of the keyed signal: tone on or off for `ms`.
export interface Span {
  on: boolean;
  ms: number;
}

// The tone and silence spans of `text` (characters without code are skipped; any run of white
// space is one word gap). The list starts with a tone and ends with the last one.
export function spans(text: string, t: Timing): Span[] {
  const out: Span[] = [];
  const words = text.toUpperCase().trim().split(/\s+/).filter(Boolean);
  words.forEach((word, wi) => {
    let firstInWord = true;
    for (const ch of word) {
      const code = CODE[ch];
      if (!code) continue;
      if (out.length) out.push({ on: false, ms: firstInWord && wi > 0 ? t.wordGapMs : t.charGapMs });
      firstInWord = false;
      [...code].forEach((el, i) => {
        if (i > 0) out.push({ on: false, ms: t.ditMs });
        out.push({ on: true, ms: el === '-' ? 3 * t.ditMs : t.ditMs });
      });
    }
  });
  return out;
}

export function durationMs(s: Span[]): number {
  return s.reduce((sum, x) => sum + x.ms, 0);
}
