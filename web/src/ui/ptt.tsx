// The push-to-talk control: one large button (hold it, or click once per over in toggle mode),
// the space bar doing the same, a clear on-air indicator with the time on the air, and a way to
// ask for the transmitter when someone else holds it.
import { useEffect, useState } from 'preact/hooks';
import { formatElapsed, type PttController } from './ptt-control';
import './ptt.css';

// Keys typed into a form field are text, not push-to-talk.
function typingTarget(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  const tag = t.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || t.isContentEditable;
}

// Window-wide wiring: the space bar, focus loss and the page going away.
export function usePttKeys(ptt: PttController): void {
  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      if (e.code !== 'Space' || typingTarget(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
      e.preventDefault();
      if (!e.repeat) ptt.press();
    };
    const up = (e: KeyboardEvent) => {
      if (e.code !== 'Space' || typingTarget(e.target)) return;
      e.preventDefault();
      ptt.release();
    };
    const blur = () => ptt.focusLost();
    const hidden = () => {
      if (document.visibilityState === 'hidden') ptt.focusLost();
    };
    const closing = () => ptt.pageClosing();
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    window.addEventListener('blur', blur);
    document.addEventListener('visibilitychange', hidden);
    window.addEventListener('pagehide', closing);
    window.addEventListener('beforeunload', closing);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
      window.removeEventListener('blur', blur);
      document.removeEventListener('visibilitychange', hidden);
      window.removeEventListener('pagehide', closing);
      window.removeEventListener('beforeunload', closing);
    };
  }, [ptt]);
}

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(id);
  }, []);
  return <span class="num ptt-elapsed">{formatElapsed(now - since)}</span>;
}

export interface PttPanelProps {
  ptt: PttController;
  // The station is on the air for someone else (another operator, FT8, a tune).
  stationTransmitting: boolean;
  // Asks the holder to let this operator transmit.
  askForTransmitter: () => void;
}

export function PttPanel({ ptt, stationTransmitting, askForTransmitter }: PttPanelProps) {
  usePttKeys(ptt);
  const holding = ptt.holding.value;
  const wanted = ptt.wanted.value;
  const since = ptt.onAirSince.value;
  const blocked = ptt.blockedReason.value;
  const other = ptt.otherHolder();
  const mode = ptt.mode.value;
  const state = holding ? 'on-air' : wanted ? 'keying' : stationTransmitting ? 'busy' : 'idle';

  const onDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    ptt.press();
  };
  const onUp = () => ptt.release();

  return (
    <section class="ptt" aria-label="Push to talk">
      <button
        type="button"
        class={`ptt-button ptt-${state}`}
        aria-pressed={wanted}
        aria-disabled={!!blocked && !wanted}
        title={blocked || (mode === 'hold' ? 'Hold to transmit (space bar)' : 'Click to transmit, click again to stop (space bar)')}
        onPointerDown={onDown}
        onPointerUp={onUp}
        onPointerCancel={onUp}
        onLostPointerCapture={onUp}
        onContextMenu={(e) => e.preventDefault()}
        onKeyDown={(e) => {
          // Enter works like a click in toggle mode; the space bar is handled for the whole page.
          if (e.key === 'Enter' && mode === 'toggle') {
            e.preventDefault();
            ptt.press();
          }
        }}
      >
        {holding && since !== null ? (
          <>
            <span class="ptt-label">ON AIR</span>
            <Elapsed since={since} />
          </>
        ) : wanted ? (
          <span class="ptt-label">keying…</span>
        ) : (
          <span class="ptt-label">PTT</span>
        )}
      </button>
      <div class="ptt-side">
        <div class="ptt-mode" role="radiogroup" aria-label="Push-to-talk mode">
          {(['hold', 'toggle'] as const).map((m) => (
            <label key={m}>
              <input
                type="radio"
                name="ptt-mode"
                checked={mode === m}
                onChange={() => ptt.setMode(m)}
              />
              {m === 'hold' ? 'Hold' : 'Toggle'}
            </label>
          ))}
        </div>
        <div class="ptt-status" role="status" aria-live="polite">
          {holding ? 'Transmitting' : ptt.message.value || blocked || (stationTransmitting ? 'The station is transmitting' : 'Ready')}
        </div>
        {other && !holding && (
          <button type="button" class="ptt-ask" onClick={askForTransmitter}>
            Ask {other} for the transmitter
          </button>
        )}
      </div>
    </section>
  );
}
