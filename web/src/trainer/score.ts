// Scoring: how well an answer matches what was sent, how each character is doing over time,
// which characters the learner has earned, and which to practise next.

// The outcome for one sent character: copied right or not, and for single characters how
// long the answer took after the sound ended (0 when not measured).
export interface CharResult {
  ch: string;
  ok: boolean;
  ms: number;
}

export interface AnswerScore {
  // One result per character sent, in order.
  results: CharResult[];
  correct: number;
  // Edits (missed, wrong or extra characters) needed to turn the answer into what was sent.
  errors: number;
}

function normalise(s: string): string {
  return s.toUpperCase().replace(/\s+/g, ' ').trim();
}

// Compares an answer with what was sent, character by character, by the smallest set of edits
// (so one dropped letter costs one character, not the rest of the word). Spaces are not scored.
export function scoreAnswer(sent: string, typed: string): AnswerScore {
  const a = [...normalise(sent).replace(/ /g, '')];
  const b = [...normalise(typed).replace(/ /g, '')];
  const rows = a.length + 1;
  const cols = b.length + 1;
  const d = new Array<number>(rows * cols).fill(0);
  for (let i = 0; i < rows; i++) d[i * cols] = i;
  for (let j = 0; j < cols; j++) d[j] = j;
  for (let i = 1; i < rows; i++) {
    for (let j = 1; j < cols; j++) {
      const sub = d[(i - 1) * cols + j - 1]! + (a[i - 1] === b[j - 1] ? 0 : 1);
      d[i * cols + j] = Math.min(sub, d[(i - 1) * cols + j]! + 1, d[i * cols + j - 1]! + 1);
    }
  }
  // Walk back to see which sent characters were matched.
  const ok = new Array<boolean>(a.length).fill(false);
  let i = a.length;
  let j = b.length;
  while (i > 0 && j > 0) {
    const here = d[i * cols + j]!;
    if (a[i - 1] === b[j - 1] && here === d[(i - 1) * cols + j - 1]) {
      ok[i - 1] = true;
      i--;
      j--;
    } else if (here === d[(i - 1) * cols + j - 1]! + 1) {
      i--;
      j--;
    } else if (here === d[(i - 1) * cols + j]! + 1) {
      i--;
    } else {
      j--;
    }
  }
  const results = a.map((ch, k) => ({ ch, ok: ok[k]!, ms: 0 }));
  return { results, correct: ok.filter(Boolean).length, errors: d[rows * cols - 1]! };
}

// What is kept for each character: attempts, successes, the last outcomes (newest last, at
// most RECENT of them) and a smoothed answer time.
export interface CharStat {
  n: number;
  ok: number;
  recent: string; // "1" copied, "0" missed
  ms: number;
}

export const RECENT = 10;

export function emptyStat(): CharStat {
  return { n: 0, ok: 0, recent: '', ms: 0 };
}

export function addResult(s: CharStat, r: CharResult): CharStat {
  const ms = r.ok && r.ms > 0 ? (s.ms > 0 ? Math.round(s.ms * 0.8 + r.ms * 0.2) : Math.round(r.ms)) : s.ms;
  return {
    n: s.n + 1,
    ok: s.ok + (r.ok ? 1 : 0),
    recent: (s.recent + (r.ok ? '1' : '0')).slice(-RECENT),
    ms,
  };
}

// Accuracy over the last outcomes; undefined before any.
export function recentAccuracy(s: CharStat | undefined): number | undefined {
  if (!s || !s.recent) return undefined;
  return [...s.recent].filter((c) => c === '1').length / s.recent.length;
}

export const START_LEVEL = 2;
// A new character is added once every character of the set has been heard this often lately
// and copied this reliably.
export const UNLOCK_MIN_RECENT = 5;
export const UNLOCK_ACCURACY = 0.9;

// The number of characters (in learning order) the learner has after these statistics: one
// more than `level` when every character in the set is copied reliably, else `level`.
export function nextLevel(level: number, order: readonly string[], stats: Record<string, CharStat>): number {
  const lv = Math.min(Math.max(level, START_LEVEL), order.length);
  if (lv >= order.length) return lv;
  for (const ch of order.slice(0, lv)) {
    const s = stats[ch];
    if (!s || s.recent.length < UNLOCK_MIN_RECENT) return lv;
    if ((recentAccuracy(s) ?? 0) < UNLOCK_ACCURACY) return lv;
  }
  return lv + 1;
}

// How much a character is worth practising: weak, little-heard and slowly answered ones come
// up more often, and the newest character of the set most of all.
export function weight(s: CharStat | undefined, newest: boolean): number {
  let w = 1;
  const acc = recentAccuracy(s);
  if (acc === undefined) w += 3;
  else w += 4 * (1 - acc);
  if (!s || s.recent.length < UNLOCK_MIN_RECENT) w += 1;
  if (s && s.ms > 1500) w += Math.min(2, (s.ms - 1500) / 1000);
  if (newest) w += 1;
  return w;
}

// Picks one of `set` with the chances given by `weight`; `rand` gives a number in [0, 1).
export function pickChar(set: readonly string[], stats: Record<string, CharStat>, rand: () => number): string {
  if (!set.length) throw new Error('no characters to practise');
  const ws = set.map((ch, i) => weight(stats[ch], i === set.length - 1));
  const total = ws.reduce((a, b) => a + b, 0);
  let x = rand() * total;
  for (let i = 0; i < set.length; i++) {
    x -= ws[i]!;
    if (x < 0) return set[i]!;
  }
  return set[set.length - 1]!;
}

export const MIN_EFF_WPM = 5;

// The effective speed for the next round after a listening round's accuracy: a little faster
// after a clean round, a little slower after a poor one, never above the character speed.
export function adaptEffWpm(effWpm: number, charWpm: number, accuracy: number): number {
  let next = effWpm;
  if (accuracy >= 0.95) next += 1;
  else if (accuracy < 0.75) next -= 1;
  return Math.min(charWpm, Math.max(MIN_EFF_WPM, next));
}

// Sending: the speed and steadiness of keyed elements. `marks` are the lengths of the tones
// the learner keyed (ms) and `dahs` says which were meant as dahs.
export interface SendingScore {
  wpm: number;
  // 1 for perfectly even timing, lower as dits and dahs spread from their ideal lengths.
  steadiness: number;
}

export function sendingScore(marks: readonly number[], dahs: readonly boolean[]): SendingScore | undefined {
  if (!marks.length || marks.length !== dahs.length) return undefined;
  // Each mark as dit units: a dah counts three.
  const units = marks.map((m, i) => m / (dahs[i] ? 3 : 1));
  const dit = units.reduce((a, b) => a + b, 0) / units.length;
  if (!(dit > 0)) return undefined;
  const spread = Math.sqrt(units.reduce((a, u) => a + (u - dit) ** 2, 0) / units.length) / dit;
  return { wpm: Math.round((1200 / dit) * 10) / 10, steadiness: Math.max(0, Math.round((1 - spread) * 100) / 100) };
}
