// The sending drill: the learner keys what is shown, with the space bar held as a straight key
// or with two keys as the paddles of an iambic keyer, hears their own sidetone, and sees what
// the trainer read. Each item ends by itself once the
// last character's silence is long enough, or with Enter; Backspace starts the item again.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { TonePlayer } from '../trainer/audio';
import { IambicKeyer, StraightKeyDecoder, type Paddle } from '../trainer/keyer';
import { DIT_PER_WPM, spans, timing } from '../trainer/morse';
import { charSet, newId, type Op, type Progress } from '../trainer/progress';
import { pickChar, scoreAnswer, sendingScore, type CharResult } from '../trainer/score';
import type { RoundSummary } from './trainer-listen';

export const SEND_ITEMS = 10;

function group(set: readonly string[], doc: Progress): string {
  const n = 1 + Math.floor(Math.random() * 3);
  let s = '';
  for (let i = 0; i < n; i++) s += pickChar(set, doc.chars, Math.random);
  return s;
}

export function SendDrill(props: {
  doc: Progress;
  tone: TonePlayer;
  onRound: (op: Op, summary: RoundSummary & { steadiness: number }) => void;
}) {
  const { doc, tone } = props;
  const [running, setRunning] = useState(false);
  const [target, setTarget] = useState('');
  const [index, setIndex] = useState(0);
  const [, setTick] = useState(0);
  const [last, setLast] = useState<{ target: string; read: string; ok: boolean } | null>(null);
  const decoder = useRef(new StraightKeyDecoder(doc.settings.charWpm));
  const keyer = useRef<IambicKeyer | null>(null);
  const paddles = doc.settings.key === 'paddles';
  const results = useRef<CharResult[]>([]);
  const marks = useRef<{ m: number[]; d: boolean[] }>({ m: [], d: [] });
  const set = charSet(doc);

  const fresh = () => {
    decoder.current = new StraightKeyDecoder(doc.settings.charWpm);
    setTick((x) => x + 1);
  };

  const finish = () => {
    tone.key(false, doc.settings.toneHz, doc.settings.volume);
    setRunning(false);
    const rs = results.current;
    if (!rs.length) return;
    const correct = rs.filter((r) => r.ok).length;
    const sc = sendingScore(marks.current.m, marks.current.d);
    const id = newId();
    const wpm = sc?.wpm ?? 0;
    const steadiness = sc?.steadiness ?? 0;
    const op: Op = {
      id,
      kind: 'round',
      round: {
        id,
        at: new Date().toISOString(),
        drill: 'send',
        items: index,
        accuracy: correct / rs.length,
        wpm,
        charWpm: doc.settings.charWpm,
        level: set.length,
        steadiness,
      },
      results: rs,
    };
    props.onRound(op, {
      accuracy: correct / rs.length,
      items: index,
      wpm,
      medianMs: 0,
      missed: [...new Set(rs.filter((r) => !r.ok).map((r) => r.ch))],
      levelBefore: set.length,
      steadiness,
    });
  };

  const submit = () => {
    const d = decoder.current;
    const read = d.text.trim();
    if (!read && !d.pending) return;
    const s = scoreAnswer(target, read);
    results.current.push(...s.results);
    marks.current.m.push(...d.marks);
    marks.current.d.push(...d.dahs);
    setLast({ target, read, ok: s.errors === 0 });
    const n = index + 1;
    setIndex(n);
    if (n >= SEND_ITEMS) {
      setIndex(n);
      finish();
      return;
    }
    setTarget(group(set, doc));
    fresh();
  };

  const start = () => {
    tone.start();
    results.current = [];
    marks.current = { m: [], d: [] };
    setIndex(0);
    setLast(null);
    setTarget(group(set, doc));
    fresh();
    setRunning(true);
  };

  useEffect(() => {
    if (!running) return;
    const { toneHz, volume } = doc.settings;
    const keyDown = (t: number) => {
      tone.key(true, toneHz, volume);
      decoder.current.down(t);
    };
    const keyUp = (t: number) => {
      tone.key(false, toneHz, volume);
      decoder.current.up(t);
      setTick((x) => x + 1);
    };
    // The keyer's clock: it switches the tone at element boundaries, so its times are exact
    // and the decoder reads a paddle's elements as sent.
    if (paddles && !keyer.current) {
      keyer.current = new IambicKeyer(DIT_PER_WPM / doc.settings.charWpm, (on, t) => (on ? keyDown(t) : keyUp(t)));
    }
    const paddleOf = (k: string): Paddle | null =>
      !paddles ? null : k === 'ArrowLeft' || k === '[' ? 'dit' : k === 'ArrowRight' || k === ']' ? 'dah' : null;
    const down = (e: KeyboardEvent) => {
      const p = paddleOf(e.key);
      if (p) {
        e.preventDefault();
        if (!e.repeat) keyer.current?.press(p, true, performance.now());
      } else if (e.key === ' ' && !paddles) {
        e.preventDefault();
        if (!e.repeat) keyDown(performance.now());
      } else if (e.key === 'Enter') {
        e.preventDefault();
        submit();
      } else if (e.key === 'Backspace') {
        e.preventDefault();
        fresh();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        finish();
      }
    };
    const up = (e: KeyboardEvent) => {
      const p = paddleOf(e.key);
      if (p) {
        e.preventDefault();
        keyer.current?.press(p, false, performance.now());
      } else if (e.key === ' ' && !paddles) {
        e.preventDefault();
        keyUp(performance.now());
      }
    };
    // Everything is let go when the page loses focus, so the tone never sticks on.
    const blur = () => {
      const now = performance.now();
      keyer.current?.press('dit', false, now);
      keyer.current?.press('dah', false, now);
      if (!paddles) keyUp(now);
    };
    const timer = setInterval(() => {
      const now = performance.now();
      keyer.current?.tick(now);
      const d = decoder.current;
      if (d.flush(now)) {
        setTick((x) => x + 1);
        // Enough characters read and the last one finished: the item is done.
        if (!d.pending && !keyer.current?.busy && d.text.replace(/ /g, '').length >= target.length) submit();
      }
    }, 5);
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    window.addEventListener('blur', blur);
    return () => {
      clearInterval(timer);
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      window.removeEventListener('blur', blur);
    };
  });

  useEffect(() => {
    if (!running) keyer.current = null;
  }, [running]);

  useEffect(() => () => tone.key(false, doc.settings.toneHz, doc.settings.volume), []);

  const d = decoder.current;
  return (
    <div class="drill" role="group" aria-label="Sending drill">
      {!running ? (
        <div class="drill-start">
          <p class="dim">
            {paddles
              ? 'Key each group with the paddles: ← (or [) for dits, → (or ]) for dahs; hold both to alternate.'
              : 'Key each group with the space bar as a straight key: hold it for the tone.'}{' '}
            The trainer reads your keying and scores what it read and how evenly you keyed (change the key in the
            settings). Enter ends an item, Backspace starts it again.
          </p>
          <button type="button" class="primary" onClick={start}>
            Start sending round
          </button>
        </div>
      ) : (
        <div class="drill-run">
          <p class="drill-count num" aria-label="Item">
            {Math.min(index + 1, SEND_ITEMS)} / {SEND_ITEMS}
          </p>
          <p class="drill-target mono" aria-label="Key this">
            {target}
          </p>
          <p class="drill-read mono" aria-label="Read so far">
            {d.text}
            <span class="dim">{d.pending}</span>
            <span class="caret">▏</span>
          </p>
          <div class="row">
            <button
              type="button"
              onClick={(e) => {
                (e.currentTarget as HTMLButtonElement).blur();
                tone.play(spans(target, timing(doc.settings.charWpm, doc.settings.effWpm)), doc.settings.toneHz, doc.settings.volume);
              }}
            >
              Hear it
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
              <span class="mono">{last.target}</span> ✓
            </>
          ) : (
            <>
              Wanted <span class="mono">{last.target}</span>, read <span class="mono">{last.read || '—'}</span>
            </>
          )}
        </p>
      )}
    </div>
  );
}
