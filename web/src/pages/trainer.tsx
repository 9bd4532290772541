// The CW trainer: listening drills (letters, words, callsigns) and a sending drill keyed on the
// keyboard, scored for accuracy and speed. The learner starts with two characters and earns
// the next whenever the set is copied reliably; weak characters come up more often, and the
// speed between characters follows how well the last round went. Progress is kept on this
// device at once and saved to the station whenever it can be reached; the page itself works
// offline once installed.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { TonePlayer } from '../trainer/audio';
import { LEARNING_ORDER } from '../trainer/morse';
import { charSet, newId, type KeyKind, type Op, type Progress, type Settings } from '../trainer/progress';
import { recentAccuracy } from '../trainer/score';
import type { ProgressSync, SyncStatus } from '../trainer/sync';
import { ListenDrill, type ListenKind, type RoundSummary } from './trainer-listen';
import { SendDrill } from './trainer-send';
import './trainer.css';

type DrillKind = ListenKind | 'send';

const DRILLS: { kind: DrillKind; label: string }[] = [
  { kind: 'letters', label: 'Letters' },
  { kind: 'words', label: 'Words' },
  { kind: 'calls', label: 'Callsigns' },
  { kind: 'send', label: 'Sending' },
];

function useSync(sync: ProgressSync): Progress {
  const [, force] = useState(0);
  useEffect(() => sync.subscribe(() => force((x) => x + 1)), [sync]);
  return sync.doc;
}

const STATUS_TEXT: Record<SyncStatus, string> = {
  idle: 'Not saved yet',
  saving: 'Saving…',
  saved: 'Saved to the station',
  offline: 'Station not reachable: kept on this device',
  local: 'The station keeps no progress: kept on this device',
  login: 'Log in to save to the station: kept on this device',
  error: 'Not saved: kept on this device',
};

function SyncLine({ sync }: { sync: ProgressSync }) {
  const st = sync.status;
  const cls = st === 'saved' ? 'ok' : st === 'saving' || st === 'idle' ? 'dim' : 'warn';
  return (
    <span class={`pill ${cls}`} role="status" aria-label="Progress" title={sync.message || undefined}>
      {STATUS_TEXT[st]}
      {st === 'error' && sync.message ? ` (${sync.message})` : ''}
      {st === 'login' && (
        <>
          {' '}
          <a href="/">Log in</a>
        </>
      )}
    </span>
  );
}

interface InstallPrompt extends Event {
  prompt(): Promise<void>;
}

function useOfflineReady(): boolean {
  const sw = typeof navigator !== 'undefined' ? navigator.serviceWorker : undefined;
  const [ready, setReady] = useState(!!sw?.controller);
  useEffect(() => {
    if (!sw) return;
    const on = () => setReady(!!sw.controller);
    sw.addEventListener('controllerchange', on);
    return () => sw.removeEventListener('controllerchange', on);
  }, []);
  return ready;
}

function InstallButton() {
  const [prompt, setPrompt] = useState<InstallPrompt | null>(null);
  useEffect(() => {
    const on = (e: Event) => {
      e.preventDefault();
      setPrompt(e as InstallPrompt);
    };
    window.addEventListener('beforeinstallprompt', on);
    return () => window.removeEventListener('beforeinstallprompt', on);
  }, []);
  if (!prompt) return null;
  return (
    <button
      type="button"
      onClick={async () => {
        await prompt.prompt().catch(() => undefined);
        setPrompt(null);
      }}
    >
      Install
    </button>
  );
}

function SettingsPanel({ doc, onChange }: { doc: Progress; onChange: (s: Partial<Settings>) => void }) {
  const s = doc.settings;
  const numberOf = (e: Event) => Number((e.target as HTMLInputElement).value);
  return (
    <section class="panel trainer-settings" aria-label="Settings">
      <h2>Settings</h2>
      <label>
        Character speed (wpm)
        <input type="number" min={5} max={60} value={s.charWpm} onChange={(e) => onChange({ charWpm: numberOf(e) })} />
      </label>
      <label title="Set by itself after each letters round: faster after a clean round, slower after a poor one">
        Overall speed (wpm)
        <input type="number" min={5} max={s.charWpm} value={s.effWpm} onChange={(e) => onChange({ effWpm: numberOf(e) })} />
      </label>
      <label>
        Sending key
        <select value={s.key} onChange={(e) => onChange({ key: (e.target as HTMLSelectElement).value as KeyKind })}>
          <option value="straight">Straight key (space bar)</option>
          <option value="paddles">Paddles (← dit, → dah)</option>
        </select>
      </label>
      <label>
        Tone <span class="num dim">{s.toneHz} Hz</span>
        <input type="range" min={300} max={1200} step={10} value={s.toneHz} onChange={(e) => onChange({ toneHz: numberOf(e) })} />
      </label>
      <label>
        Volume <span class="num dim">{Math.round(s.volume * 100)} %</span>
        <input type="range" min={0} max={1} step={0.05} value={s.volume} onChange={(e) => onChange({ volume: numberOf(e) })} />
      </label>
    </section>
  );
}

function accuracyClass(acc: number | undefined): string {
  if (acc === undefined) return 'new';
  if (acc >= 0.9) return 'good';
  if (acc >= 0.7) return 'fair';
  return 'weak';
}

const pct = (x: number) => `${Math.round(x * 100)} %`;

function ProgressPanel({ doc }: { doc: Progress }) {
  const set = new Set(charSet(doc));
  const rounds = doc.rounds.slice(-8).reverse();
  return (
    <section class="panel trainer-progress" aria-label="Your progress">
      <h2>Your progress</h2>
      <p>
        <span class="num">{doc.level}</span> of {LEARNING_ORDER.length} characters learnt ·{' '}
        <span class="num">{doc.rounds.length}</span> {doc.rounds.length === 1 ? 'round' : 'rounds'}
      </p>
      <div class="char-grid" aria-label="Characters">
        {LEARNING_ORDER.map((ch) => {
          const st = doc.chars[ch];
          const acc = recentAccuracy(st);
          const learnt = set.has(ch);
          return (
            <span
              key={ch}
              class={`char ${learnt ? accuracyClass(acc) : 'locked'}`}
              title={learnt ? (st ? `${ch}: ${st.ok} of ${st.n} copied${acc !== undefined ? `, ${pct(acc)} lately` : ''}` : `${ch}: new`) : `${ch}: not yet`}
            >
              {ch}
            </span>
          );
        })}
      </div>
      {rounds.length > 0 && (
        <table class="rounds">
          <caption class="dim">Latest rounds</caption>
          <thead>
            <tr>
              <th>When</th>
              <th>Drill</th>
              <th>Items</th>
              <th>Accuracy</th>
              <th>Speed</th>
            </tr>
          </thead>
          <tbody>
            {rounds.map((r) => (
              <tr key={r.id}>
                <td class="num">{new Date(r.at).toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' })}</td>
                <td>{DRILLS.find((d) => d.kind === r.drill)?.label ?? r.drill}</td>
                <td class="num">{r.items}</td>
                <td class="num">{pct(r.accuracy)}</td>
                <td class="num">
                  {r.wpm} wpm{r.steadiness !== undefined ? ` · ${pct(r.steadiness)} even` : ''}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

function Summary({ s, doc }: { s: RoundSummary & { steadiness?: number }; doc: Progress }) {
  const gained = doc.level > s.levelBefore ? charSet(doc).slice(s.levelBefore) : [];
  return (
    <section class="panel round-summary" aria-label="Round result">
      <h2>Round result</h2>
      <p class="big num">
        {pct(s.accuracy)} <span class="dim">accuracy</span> · {s.wpm} <span class="dim">wpm</span>
        {s.steadiness !== undefined && (
          <>
            {' '}
            · {pct(s.steadiness)} <span class="dim">even</span>
          </>
        )}
      </p>
      {s.medianMs > 0 && <p class="dim num">Typical answer time {Math.round(s.medianMs)} ms</p>}
      {s.missed.length > 0 && (
        <p>
          Missed: <span class="mono">{s.missed.join(' ')}</span>
        </p>
      )}
      {gained.length > 0 && (
        <p class="ok">
          New character: <span class="mono">{gained.join(' ')}</span>
        </p>
      )}
    </section>
  );
}

export function TrainerPage({ sync }: { sync: ProgressSync }) {
  const doc = useSync(sync);
  const tone = useMemo(() => new TonePlayer(), []);
  const [drill, setDrill] = useState<DrillKind>('letters');
  const [summary, setSummary] = useState<(RoundSummary & { steadiness?: number }) | null>(null);
  const offline = useOfflineReady();

  useEffect(() => {
    void sync.sync();
    // Back online, or back to the page (a laptop woken, a phone's app switched back): try at
    // once rather than wait for the next retry.
    const again = () => {
      if (document.visibilityState === 'visible' && sync.unsaved) void sync.sync();
    };
    window.addEventListener('online', again);
    document.addEventListener('visibilitychange', again);
    return () => {
      window.removeEventListener('online', again);
      document.removeEventListener('visibilitychange', again);
    };
  }, [sync]);

  const onRound = (op: Op, s: RoundSummary & { steadiness?: number }) => {
    sync.record(op);
    setSummary(s);
  };

  return (
    <div class="trainer">
      <header class="linkbar">
        <span class="brand">CW trainer</span>
        <SyncLine sync={sync} />
        {offline && (
          <span class="pill dim" title="This page and its code are kept on this device">
            Works offline
          </span>
        )}
        <span class="grow" />
        <InstallButton />
        <a class="quiet-link" href="/">
          Radio
        </a>
      </header>
      <main class="trainer-body">
        <nav class="drill-tabs" aria-label="Drills">
          {DRILLS.map((d) => (
            <button
              key={d.kind}
              type="button"
              aria-pressed={drill === d.kind}
              onClick={() => {
                tone.stop();
                setSummary(null);
                setDrill(d.kind);
              }}
            >
              {d.label}
            </button>
          ))}
        </nav>
        <section class="panel" aria-label="Drill">
          {drill === 'send' ? (
            <SendDrill key="send" doc={doc} tone={tone} onRound={onRound} />
          ) : (
            <ListenDrill key={drill} kind={drill} doc={doc} tone={tone} onRound={onRound} />
          )}
        </section>
        {summary && <Summary s={summary} doc={doc} />}
        <ProgressPanel doc={doc} />
        <SettingsPanel doc={doc} onChange={(settings) => sync.record({ id: newId(), kind: 'settings', settings })} />
      </main>
    </div>
  );
}
