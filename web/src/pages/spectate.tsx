// The read-only spectator view, opened with a shared link ("/spectate?key=..."). It shows the
// station as it is (frequency, mode, meters, scope and waterfall, who is operating) and plays
// the receive audio, with nothing that could change the radio. A key that does not open the
// station, or a link the operator withdrew while someone watched, is said plainly.
import { useEffect, useState } from 'preact/hooks';
import { effect } from '@preact/signals';
import { RxPlayer } from '../lib/audio/player';
import { formatFreq } from '../lib/format';
import { connect, disconnect, link, onAudio, onSweep, snapshot } from '../state/store';
import { RxAudio } from '../ui/rx-audio';
import { SpectatorScope } from './spectate-scope';
import { CloseCounter, checkKey } from './spectate-model';
import './spectate.css';

type View = 'checking' | 'watching' | 'refused' | 'revoked' | 'unreachable';

// GET that reports the status instead of throwing, for the key check. Plain fetch: a 401 here
// is an answer about the key, not a lost login (the spectator has none).
async function get(path: string): Promise<{ status: number; json(): Promise<unknown> }> {
  const res = await fetch(path, { credentials: 'same-origin', cache: 'no-store', headers: { Accept: 'application/json' } });
  return { status: res.status, json: () => res.json() as Promise<unknown> };
}

function useLiveSweeps(): boolean {
  const [live, setLive] = useState(false);
  useEffect(() => {
    let last = 0;
    const off = onSweep(() => {
      last = Date.now();
    });
    const id = setInterval(() => setLive(Date.now() - last < 2000), 500);
    return () => {
      off();
      clearInterval(id);
    };
  }, []);
  return live;
}

const player = new RxPlayer();

export function SpectatePage() {
  const key = new URLSearchParams(location.search).get('key');
  const [view, setView] = useState<View>('checking');

  useEffect(() => {
    let stopped = false;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const closes = new CloseCounter();
    let disposeLink: (() => void) | null = null;
    const offAudio = onAudio((f) => player.feed(f));

    const stop = () => {
      disposeLink?.();
      disposeLink = null;
      disconnect();
    };
    const start = async () => {
      const v = await checkKey(key, get);
      if (stopped) return;
      if (v !== 'ok') {
        setView(v);
        if (v === 'unreachable') retry = setTimeout(start, 5000);
        return;
      }
      setView('watching');
      closes.reset();
      connect({ path: `/api/ws?key=${encodeURIComponent(key!)}`, operator: false });
      let prev = link.value;
      disposeLink = effect(() => {
        const now = link.value;
        if (now === 'closed' && prev !== 'closed') {
          // Three drops in a row within seconds: the link was most likely withdrawn.
          if (closes.note()) {
            stop();
            setView('revoked');
          } else {
            // Ask at once as well: a withdrawn key is refused the moment it is replaced.
            void checkKey(key, get).then((v) => {
              if (v === 'refused' && !stopped) {
                stop();
                setView('revoked');
              }
            });
          }
        }
        prev = now;
      });
    };
    void start();
    return () => {
      stopped = true;
      if (retry) clearTimeout(retry);
      offAudio();
      stop();
      player.close();
    };
    // The key is fixed for the page's life.
  }, []);

  if (view === 'refused') {
    return (
      <Notice title="This link does not open the station">
        The key is wrong, or the operator has switched sharing off. Ask them for a new link.
      </Notice>
    );
  }
  if (view === 'revoked') {
    return (
      <Notice title="This link has been revoked">
        The station's operator has withdrawn this link or replaced it with a new one.
      </Notice>
    );
  }
  if (view === 'unreachable') {
    return <Notice title="The station is not answering">Trying again every few seconds…</Notice>;
  }
  if (view === 'checking') {
    return <Notice title="Opening the link…">{''}</Notice>;
  }
  return <Watching />;
}

function Notice({ title, children }: { title: string; children: string }) {
  return (
    <main class="panel spectate-notice">
      <h1>{title}</h1>
      {children && <p class="dim">{children}</p>}
    </main>
  );
}

function Watching() {
  const s = snapshot.value;
  const open = link.value === 'open';
  const live = useLiveSweeps();
  const onAir = !!s && (s.transmitting || s.txKeyed);
  const ops = s?.operators ?? [];
  return (
    <main class="spectate">
      <header class="spectate-head">
        <span class="spectate-call">{s?.myCall || 'Quillmoor'}</span>
        <span class="spectate-badge">spectator</span>
        <span class={`spectate-link ${open ? 'ok' : ''}`} role="status">
          {!open ? 'Reconnecting…' : !s?.connected ? 'The radio is not connected' : live ? 'Watching live' : 'Connected'}
        </span>
      </header>
      <section class="panel spectate-radio" aria-label="Radio">
        <output class="num spectate-freq" aria-label="Frequency">
          {formatFreq(s?.freqHz ?? 0)}
        </output>
        <span class="spectate-mode">{s?.mode ?? ''}</span>
        <span class="dim">{s?.band ?? ''}</span>
        {s && s.filterWidthHz > 0 && <span class="dim num">{(s.filterWidthHz / 1000).toFixed(1)} kHz</span>}
        <span class={`spectate-onair ${onAir ? 'on' : ''}`} aria-live="polite">
          {onAir ? 'ON AIR' : 'receiving'}
        </span>
      </section>
      <SMeter s={s?.meters?.s ?? 0} units={s?.meters?.sUnits ?? 0} plus={s?.meters?.sPlusDB ?? 0} />
      <SpectatorScope />
      <section class="panel spectate-audio" aria-label="Audio">
        <RxAudio player={player} available={!!s?.audio?.available} />
      </section>
      {ops.length > 0 && (
        <section class="panel spectate-ops" aria-label="Operators">
          <h2>Operating</h2>
          <ul>
            {ops.map((o) => (
              <li key={o.id}>
                {o.name}
                {o.tx ? ' (transmitting)' : ''}
              </li>
            ))}
          </ul>
          {s?.lastAction && <p class="dim">{s.lastAction}</p>}
        </section>
      )}
    </main>
  );
}

// The S meter as a bar with its reading (S0 to S9, then dB over S9).
function SMeter({ s, units, plus }: { s: number; units: number; plus: number }) {
  const pct = Math.max(0, Math.min(100, (s / 241) * 100));
  const text = plus > 0 ? `S9+${Math.round(plus)}` : `S${Math.max(0, Math.min(9, Math.round(units)))}`;
  return (
    <section class="panel spectate-meter" aria-label="S meter">
      <div class="spectate-meter-bar" role="meter" aria-valuemin={0} aria-valuemax={241} aria-valuenow={s} aria-label="Signal strength">
        <div style={{ width: `${pct}%` }} />
      </div>
      <span class="num">{text}</span>
    </section>
  );
}
