// The trainer's progress document and the changes that build it.
//
// The document is what the station keeps (one JSON object with a growing "rev"). It is never
// edited in place: every finished round and every change of settings is an operation with an
// id of its own, and the document is the result of applying operations in turn. A device that
// was offline can therefore take the newest document from the station and apply its own
// operations on top, and an operation that already reached the station (its id is listed) is
// not counted twice.
import { LEARNING_ORDER } from './morse';
import { addResult, adaptEffWpm, emptyStat, nextLevel, START_LEVEL, type CharResult, type CharStat } from './score';

export type Drill = 'letters' | 'words' | 'calls' | 'send';

export type KeyKind = 'straight' | 'paddles';

export interface Settings {
  charWpm: number;
  effWpm: number;
  toneHz: number;
  volume: number; // 0..1
  key: KeyKind; // how the sending drill is keyed
}

export const DEFAULT_SETTINGS: Settings = { charWpm: 20, effWpm: 10, toneHz: 600, volume: 0.5, key: 'straight' };

// One finished round as the history shows it.
export interface Round {
  id: string;
  at: string; // ISO time the round ended
  drill: Drill;
  items: number;
  accuracy: number; // 0..1
  wpm: number; // the effective speed heard, or the speed keyed when sending
  charWpm: number;
  level: number; // characters in the set during the round
  steadiness?: number; // sending only
  device?: string;
}

export interface Progress {
  rev: number;
  app: 'quillmoor-cw-trainer';
  level: number;
  settings: Settings;
  chars: Record<string, CharStat>;
  rounds: Round[]; // newest last
  applied: string[]; // ids of the operations in this document, newest last
  updatedAt: string;
}

export const MAX_ROUNDS = 200;
export const MAX_APPLIED = 400;

export type Op =
  | { id: string; kind: 'round'; round: Round; results: CharResult[] }
  | { id: string; kind: 'settings'; settings: Partial<Settings> };

export function emptyProgress(): Progress {
  return {
    rev: 0,
    app: 'quillmoor-cw-trainer',
    level: START_LEVEL,
    settings: { ...DEFAULT_SETTINGS },
    chars: {},
    rounds: [],
    applied: [],
    updatedAt: '',
  };
}

const num = (v: unknown, lo: number, hi: number, dflt: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : dflt;

function cleanSettings(v: unknown, base: Settings): Settings {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const charWpm = Math.round(num(o.charWpm, 5, 60, base.charWpm));
  return {
    charWpm,
    effWpm: Math.round(num(o.effWpm, 5, charWpm, Math.min(base.effWpm, charWpm))),
    toneHz: Math.round(num(o.toneHz, 300, 1200, base.toneHz)),
    volume: num(o.volume, 0, 1, base.volume),
    key: o.key === 'paddles' || o.key === 'straight' ? o.key : base.key,
  };
}

function cleanStat(v: unknown): CharStat | undefined {
  if (!v || typeof v !== 'object') return undefined;
  const o = v as Record<string, unknown>;
  const n = Math.round(num(o.n, 0, Number.MAX_SAFE_INTEGER, 0));
  return {
    n,
    ok: Math.round(num(o.ok, 0, n, 0)),
    recent: typeof o.recent === 'string' ? o.recent.replace(/[^01]/g, '').slice(-10) : '',
    ms: Math.round(num(o.ms, 0, 600000, 0)),
  };
}

// A document read from the station or from this browser, made safe to use: anything missing
// or malformed takes its default, and "rev" is kept as it was given (a number, else 0).
export function normalise(v: unknown): Progress {
  const p = emptyProgress();
  if (!v || typeof v !== 'object' || Array.isArray(v)) return p;
  const o = v as Record<string, unknown>;
  p.rev = typeof o.rev === 'number' && Number.isFinite(o.rev) ? o.rev : 0;
  p.level = Math.round(num(o.level, START_LEVEL, LEARNING_ORDER.length, START_LEVEL));
  p.settings = cleanSettings(o.settings, DEFAULT_SETTINGS);
  if (o.chars && typeof o.chars === 'object') {
    for (const [ch, s] of Object.entries(o.chars as Record<string, unknown>)) {
      const c = cleanStat(s);
      if (c && ch.length === 1) p.chars[ch] = c;
    }
  }
  if (Array.isArray(o.rounds)) {
    p.rounds = o.rounds
      .filter((r): r is Round => !!r && typeof r === 'object' && typeof (r as Round).id === 'string')
      .slice(-MAX_ROUNDS);
  }
  if (Array.isArray(o.applied)) p.applied = o.applied.filter((x): x is string => typeof x === 'string').slice(-MAX_APPLIED);
  if (typeof o.updatedAt === 'string') p.updatedAt = o.updatedAt;
  return p;
}

// The document after `op`; the same document when `op` is already in it. "rev" is left alone:
// the sync sets it when the document is sent.
export function apply(doc: Progress, op: Op, now = new Date()): Progress {
  if (doc.applied.includes(op.id)) return doc;
  const next: Progress = {
    ...doc,
    chars: { ...doc.chars },
    rounds: doc.rounds,
    applied: [...doc.applied, op.id].slice(-MAX_APPLIED),
    updatedAt: now.toISOString(),
  };
  if (op.kind === 'settings') {
    next.settings = cleanSettings({ ...doc.settings, ...op.settings }, doc.settings);
    return next;
  }
  for (const r of op.results) next.chars[r.ch] = addResult(next.chars[r.ch] ?? emptyStat(), r);
  next.rounds = [...doc.rounds, op.round].slice(-MAX_ROUNDS);
  // Only listening rounds with characters from the set move the learner on; sending rounds
  // and free words still count for each character's record.
  if (op.round.drill === 'letters') {
    next.level = nextLevel(doc.level, LEARNING_ORDER, next.chars);
    next.settings = { ...doc.settings, effWpm: adaptEffWpm(doc.settings.effWpm, doc.settings.charWpm, op.round.accuracy) };
  }
  return next;
}

export function applyAll(doc: Progress, ops: readonly Op[], now = new Date()): Progress {
  return ops.reduce((d, op) => apply(d, op, now), doc);
}

// The characters the learner has earned so far, in learning order.
export function charSet(doc: Progress): string[] {
  return LEARNING_ORDER.slice(0, doc.level);
}

export function newId(): string {
  const b = new Uint8Array(9);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}
