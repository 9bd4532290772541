// The listening drills: the trainer sends a character, a word or a callsign and the learner
// types what they heard. Letters are answered with one key press (the time to answer counts);
// words and callsigns are typed and sent with Enter.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { TonePlayer } from '../trainer/audio';
import { callsign, randomWord, wordsFor } from '../trainer/material';
import { CODE, spans, timing } from '../trainer/morse';
import { charSet, newId, type Op, type Progress } from '../trainer/progress';
import { pickChar, scoreAnswer, type CharResult } from '../trainer/score';

export type ListenKind = 'letters' | 'words' | 'calls';

export const ROUND_ITEMS: Record<ListenKind, number> = { letters: 20, words: 10, calls: 10 };

interface Answered {
  sent: string;
  typed: string;
  ok: boolean;
}

export interface RoundSummary {
  accuracy: number;
  items: number;
  wpm: number;
  medianMs: number;
  missed: string[];
  levelBefore: number;
}

function median(xs: number[]): number {
  if (!xs.length) return 0;
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m]! : (s[m - 1]! + s[m]!) / 2;
}

export function ListenDrill(props: {
  kind: ListenKind;
  doc: Progress;
  tone: TonePlayer;
  onRound: (op: Op, summary: RoundSummary) => void;
}) {
  const { kind, doc, tone } = props;
  const [running, setRunning] = useState(false);
  const [item, setItem] = useState('');
  const [index, setIndex] = useState(0);
  const [typed, setTyped] = useState('');
  const [last, setLast] = useState<Answered | null>(null);
  const results = useRef<CharResult[]>([]);
  const answered = useRef(0);
  const playedAt = useRef(0);
  const waiting = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  const items = ROUND_ITEMS[kind];
  const set = charSet(doc);
  const { words, all } = wordsFor(set);

  const play = (text: string) => {
    const t = timing(doc.settings.charWpm, doc.settings.effWpm);
    const p = tone.play(spans(text, t), doc.settings.toneHz, doc.settings.volume);
    waiting.current = true;
    playedAt.current = 0;
    void p.done.then(() => {
      playedAt.current = performance.now();
    });
  };

  const nextItem = () => {
    let text: string;
    if (kind === 'letters') text = pickChar(set, doc.chars, Math.random);
    else if (kind === 'words') text = randomWord(words, Math.random);
    else text = callsign(Math.random);
    setItem(text);
    setTyped('');
    play(text);
  };

  const finish = () => {
    tone.stop();
    setRunning(false);
    waiting.current = false;
    const rs = results.current;
    if (!rs.length) return;
    const correct = rs.filter((r) => r.ok).length;
    const id = newId();
    const op: Op = {
      id,
      kind: 'round',
      round: {
        id,
        at: new Date().toISOString(),
        drill: kind,
        items: answered.current,
        accuracy: correct / rs.length,
        wpm: doc.settings.effWpm,
        charWpm: doc.settings.charWpm,
        level: set.length,
      },
      results: rs,
    };
    props.onRound(op, {
      accuracy: correct / rs.length,
      items: answered.current,
      wpm: doc.settings.effWpm,
      medianMs: median(rs.filter((r) => r.ok && r.ms > 0).map((r) => r.ms)),
      missed: [...new Set(rs.filter((r) => !r.ok).map((r) => r.ch))],
      levelBefore: set.length,
    });
  };

  const answer = (text: string) => {
    if (!waiting.current) return;
    waiting.current = false;
    tone.stop();
    const s = scoreAnswer(item, text);
    const ms = playedAt.current ? Math.max(0, performance.now() - playedAt.current) : 0;
    // Only a single character's answer time says how fast it is recognised.
    results.current.push(...s.results.map((r) => ({ ...r, ms: kind === 'letters' ? ms : 0 })));
    answered.current++;
    setLast({ sent: item, typed: text.toUpperCase(), ok: s.errors === 0 });
    const n = index + 1;
    setIndex(n);
    if (n >= items) {
      finish();
      return;
    }
    setTimeout(nextItem, s.errors === 0 ? 350 : 900);
  };

  const start = () => {
    tone.start();
    results.current = [];
    answered.current = 0;
    setIndex(0);
    setLast(null);
    setRunning(true);
    nextItem();
  };

  // Letters are answered from anywhere on the page with one key.
  useEffect(() => {
    if (!running || kind !== 'letters') return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.altKey || e.metaKey || e.repeat) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        finish();
      } else if (e.key === ' ') {
        e.preventDefault();
        if (waiting.current) play(item);
      } else if (e.key.length === 1 && CODE[e.key.toUpperCase()]) {
        e.preventDefault();
        answer(e.key);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  useEffect(() => {
    if (running && kind !== 'letters') input.current?.focus();
  }, [running, item]);

  useEffect(() => () => tone.stop(), []);

  const label = { letters: 'Letters', words: 'Words', calls: 'Callsigns' }[kind];
  return (
    <div class="drill" aria-label={`${label} drill`} role="group">
      {!running ? (
        <div class="drill-start">
          <p class="dim">
            {kind === 'letters' && `One character at a time from your set of ${set.length}; press its key as soon as you know it. Space plays it again.`}
            {kind === 'words' &&
              (all
                ? 'Words from contacts and everyday English; type each and press Enter (Enter on its own plays it again). Learn more characters to get words made only of yours.'
                : 'Words made of the characters you have learnt; type each and press Enter (Enter on its own plays it again).')}
            {kind === 'calls' && 'Callsigns as heard on the air; type each and press Enter (Enter on its own plays it again).'}
          </p>
          <button type="button" class="primary" onClick={start}>
            Start {label.toLowerCase()} round
          </button>
        </div>
      ) : (
        <div class="drill-run">
          <p class="drill-count num" aria-label="Item">
            {Math.min(index + 1, items)} / {items}
          </p>
          {kind === 'letters' ? (
            <>
              <p class="drill-prompt">Listen, then press the key…</p>
              {/* For a touch screen: the set's characters as buttons. */}
              <div class="answer-keys" role="group" aria-label="Answer">
                {set.map((ch) => (
                  <button key={ch} type="button" tabIndex={-1} class="mono" onClick={() => answer(ch)}>
                    {ch}
                  </button>
                ))}
              </div>
            </>
          ) : (
            <input
              ref={input}
              class="drill-input"
              aria-label="What you heard"
              autoComplete="off"
              autoCapitalize="characters"
              spellcheck={false}
              value={typed}
              onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  if (!typed.trim()) play(item);
                  else answer(typed);
                } else if (e.key === 'Escape') {
                  e.preventDefault();
                  finish();
                }
              }}
            />
          )}
          <div class="row">
            <button type="button" onClick={() => play(item)}>
              Play again
            </button>
            <button type="button" class="quiet" onClick={finish}>
              End round
            </button>
          </div>
        </div>
      )}
      {last && (
        <p class={`drill-feedback ${last.ok ? 'ok' : 'bad'}`} role="status" aria-label="Last answer">
          {last.ok ? (
            <>
              <span class="mono">{last.sent}</span> ✓
            </>
          ) : (
            <>
              It was <span class="mono">{last.sent}</span>
              {kind === 'letters' && <span class="mono dim"> {CODE[last.sent]}</span>}
              {last.typed ? (
                <>
                  ; you typed <span class="mono">{last.typed}</span>
                </>
              ) : null}
            </>
          )}
        </p>
      )}
    </div>
  );
}
