// What the drills send: groups of the learner's characters, words, and callsigns made up in
// the shapes heard on the air.

// Words heard in ordinary contacts, then common English words.
export const WORDS = (
  'CQ DE TNX TU FB OM UR RST NAME QTH WX RIG ANT PWR HR ES GE GM GA AGN PSE BK SK QSL QRZ QRM QRN ' +
  'QSB QSO QSY HW CPY CUL FER SRI TEST POTA SOTA DX ' +
  'THE AND FOR ARE BUT NOT YOU ALL ANY CAN HAD HER WAS ONE OUR OUT DAY GET HAS HIM HIS HOW MAN NEW ' +
  'NOW OLD SEE TWO WAY WHO DID ITS LET PUT SAY SHE TOO USE RADIO ANTENNA POWER SIGNAL GOOD VERY ' +
  'WORK MORE TIME HOME WIND RAIN SUN COLD WARM NICE HOPE MEET AGAIN SOON BAND NOISE KEY CALL'
).split(' ');

// Words made only of the given characters; all words when fewer than `min` are.
export function wordsFor(chars: readonly string[], min = 8): { words: string[]; all: boolean } {
  const set = new Set(chars);
  const known = WORDS.filter((w) => [...w].every((c) => set.has(c)));
  return known.length >= min ? { words: known, all: false } : { words: WORDS, all: true };
}

const PREFIXES = [
  'K', 'W', 'N', 'AA', 'AB', 'KD', 'KE', 'WA', 'VE', 'VA', 'XE', 'G', 'M', 'GW', 'GM', 'EI', 'F', 'DL', 'DK',
  'DJ', 'ON', 'PA', 'OZ', 'SM', 'LA', 'OH', 'ES', 'SP', 'OK', 'OM', 'HA', 'YO', 'LZ', 'SV', 'I', 'IK', 'EA',
  'CT', 'HB', 'OE', 'S5', '9A', 'YU', 'UA', 'UR', 'JA', 'JH', 'BV', 'HL', 'VK', 'ZL', 'PY', 'LU', 'CE', 'ZS',
];
const LETTERS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';

// A made-up callsign: prefix, one digit, one to three letters, now and then a portable suffix.
export function callsign(rand: () => number): string {
  const pick = <T>(xs: readonly T[]): T => xs[Math.floor(rand() * xs.length) % xs.length]!;
  const prefix = pick(PREFIXES);
  // Some prefixes already end in a digit: no second one then.
  const digit = /\d$/.test(prefix) ? '' : String(Math.floor(rand() * 10) % 10);
  const n = 1 + (Math.floor(rand() * 3) % 3);
  let suffix = '';
  for (let i = 0; i < n; i++) suffix += pick([...LETTERS]);
  const portable = rand() < 0.1 ? '/P' : '';
  return prefix + digit + suffix + portable;
}

export function randomWord(words: readonly string[], rand: () => number): string {
  return words[Math.floor(rand() * words.length) % words.length]!;
}
