// The spectrum scope and waterfall with their controls. A click (or tap) tunes to the
// frequency under the pointer, snapped to a step that suits the mode; the wheel tunes by the
// display's step. The passband and the tuned frequency are drawn over the canvases, not into
// them, so they move at once when the radio does.
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatFreq, formatSpan, modeStep, snap } from '../lib/format';
import { notify, onSweep, send, snapshot } from '../state/store';
import { laneAtRadioHz, lanePick, laneRadioHz } from '../state/lane';
import { shownFreq, tuneBy, tuneTo } from '../state/tune';
import { tuneStep } from './frequency';
import { WaterfallRenderer } from './waterfall';

const spans = [2500, 5000, 10_000, 25_000, 50_000, 100_000, 250_000, 500_000];
const sweepModes = ['center', 'fixed', 'scroll-c', 'scroll-f'];

interface Edges {
  startHz: number;
  endHz: number;
}

export function ScopePanel() {
  const s = snapshot.value;
  if (!s || s.caps?.scope === false) return null;
  return <ScopeView />;
}

function ScopeView() {
  const scopeRef = useRef<HTMLCanvasElement>(null);
  const fallRef = useRef<HTMLCanvasElement>(null);
  const renderer = useRef<WaterfallRenderer | null>(null);
  const [edges, setEdges] = useState<Edges | null>(null);
  const [hover, setHover] = useState<number | null>(null);
  const s = snapshot.value!;

  useEffect(() => {
    const scope = scopeRef.current;
    const fall = fallRef.current;
    if (!scope || !fall) return;
    let shown: Edges | null = null;
    const r = new WaterfallRenderer(scope, fall, (rr) => {
      const f = rr.latest;
      // The edges change rarely; only then does the panel render again.
      if (f && (!shown || shown.startHz !== f.startHz || shown.endHz !== f.endHz)) {
        shown = { startHz: f.startHz, endHz: f.endHz };
        setEdges(shown);
      }
      fall.dataset.frames = String(rr.stats.frames);
      fall.dataset.rows = String(rr.stats.rows);
      fall.dataset.paints = String(rr.stats.paints);
      fall.dataset.paintMs = rr.stats.paintMs.toFixed(1);
      fall.dataset.maxPaintMs = rr.stats.maxPaintMs.toFixed(1);
    });
    renderer.current = r;
    const off = onSweep((f) => r.push(f));
    const ro = new ResizeObserver(() => r.redraw());
    ro.observe(scope);
    ro.observe(fall);
    return () => {
      off();
      ro.disconnect();
      r.dispose();
      renderer.current = null;
    };
  }, []);

  const range: Edges | null =
    edges ?? (s.scope.endHz > s.scope.startHz ? { startHz: s.scope.startHz, endHz: s.scope.endHz } : null);
  const width = range ? range.endHz - range.startHz : 0;
  const at = (hz: number) => (range && width > 0 ? ((hz - range.startHz) / width) * 100 : -1);
  const hzAt = (e: MouseEvent): number | null => {
    if (!range || width <= 0) return null;
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const x = Math.min(1, Math.max(0, (e.clientX - box.left) / box.width));
    return range.startHz + x * width;
  };
  const halfSpan = s.scope.mode === 'center' && width > 0 ? Math.round(width / 2) : 0;
  const tuned = shownFreq.value;
  const pbLeft = at(s.passbandLowHz);
  const pbRight = at(s.passbandHighHz);
  const laneHz = laneRadioHz(s);
  const laneAt = laneHz === null ? -1 : at(laneHz);
  const picking = lanePick.value;

  return (
    <section class="panel scope-panel" aria-label="Scope">
      <div class="row scope-controls">
        <button aria-pressed={s.scope.streaming} onClick={() => send('setScope', { on: !s.scope.streaming })}>
          Scope {s.scope.streaming ? 'on' : 'off'}
        </button>
        <label class="row">
          <span class="dim">Span</span>
          <select
            aria-label="Span"
            value={spans.includes(halfSpan) ? String(halfSpan) : ''}
            onChange={(e) => send('setScopeSpan', { hz: Number((e.target as HTMLSelectElement).value) })}
          >
            {!spans.includes(halfSpan) && <option value="">{halfSpan ? formatSpan(halfSpan) : '—'}</option>}
            {spans.map((v) => (
              <option key={v} value={String(v)}>
                {formatSpan(v)}
              </option>
            ))}
          </select>
        </label>
        <label class="row">
          <span class="dim">Sweep</span>
          <select
            aria-label="Sweep mode"
            value={s.scope.mode}
            onChange={(e) => send('setScopeSweep', { value: sweepModes.indexOf((e.target as HTMLSelectElement).value) })}
          >
            {!sweepModes.includes(s.scope.mode) && <option value={s.scope.mode}>{s.scope.mode}</option>}
            {sweepModes.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
        {s.scope.outOfRange && <span class="warn-text">out of range</span>}
        <output class="num dim hover-freq" aria-live="off">
          {hover !== null ? formatFreq(snap(hover, modeStep(s.mode))) : ''}
        </output>
      </div>
      <div
        class="scope-stack"
        role="slider"
        tabIndex={-1}
        aria-label={picking ? 'Click to set the FT8 transmit lane' : 'Click to tune'}
        aria-valuemin={range?.startHz ?? 0}
        aria-valuemax={range?.endHz ?? 0}
        aria-valuenow={tuned}
        data-picking={picking ? 'lane' : undefined}
        onClick={(e) => {
          const hz = hzAt(e);
          if (hz === null) return;
          if (picking) {
            // While the FT8 panel asks for a lane, a click sets it and leaves the dial alone.
            const lane = laneAtRadioHz(hz, s.freqHz);
            if (lane === null) {
              notify('Click inside the passband, 200 to 2900 Hz above the dial, to set the FT8 transmit lane.');
              return;
            }
            lanePick.value = false;
            send('ft8TxLane', { value: lane });
            return;
          }
          tuneTo(snap(hz, modeStep(s.mode)));
        }}
        onMouseMove={(e) => setHover(hzAt(e))}
        onMouseLeave={() => setHover(null)}
        onWheel={(e) => {
          e.preventDefault();
          tuneBy((e.deltaY < 0 ? 1 : -1) * tuneStep.value);
        }}
      >
        <canvas ref={scopeRef} class="scope-canvas" aria-hidden="true" />
        <canvas ref={fallRef} class="fall-canvas" aria-hidden="true" />
        {pbRight > pbLeft && pbRight > 0 && pbLeft < 100 && (
          <div
            class="passband"
            style={{ left: `${Math.max(0, pbLeft)}%`, width: `${Math.min(100, pbRight) - Math.max(0, pbLeft)}%` }}
          />
        )}
        {at(tuned) >= 0 && at(tuned) <= 100 && <div class="tuned-line" style={{ left: `${at(tuned)}%` }} />}
        {laneAt >= 0 && laneAt <= 100 && (
          <div class="ft8-lane-mark" style={{ left: `${laneAt}%` }} title="FT8 transmit lane" aria-hidden="true" />
        )}
      </div>
      <div class="scope-axis num dim" aria-hidden="true">
        {range &&
          [0, 0.25, 0.5, 0.75, 1].map((t) => (
            <span key={t} style={{ left: `${t * 100}%` }}>
              {((range.startHz + t * width) / 1e6).toFixed(3)}
            </span>
          ))}
      </div>
    </section>
  );
}
