// The spectator's scope and waterfall: the control head's renderer on two canvases, with the
// passband and the tuned frequency drawn over them, and nothing that tunes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { onSweep, snapshot } from '../state/store';
import { WaterfallRenderer } from '../ui/waterfall';

interface Edges {
  startHz: number;
  endHz: number;
}

export function SpectatorScope() {
  const scopeRef = useRef<HTMLCanvasElement>(null);
  const fallRef = useRef<HTMLCanvasElement>(null);
  const [edges, setEdges] = useState<Edges | null>(null);

  useEffect(() => {
    const scope = scopeRef.current;
    const fall = fallRef.current;
    if (!scope || !fall) return;
    let shown: Edges | null = null;
    const r = new WaterfallRenderer(scope, fall, (rr) => {
      const f = rr.latest;
      if (f && (!shown || shown.startHz !== f.startHz || shown.endHz !== f.endHz)) {
        shown = { startHz: f.startHz, endHz: f.endHz };
        setEdges(shown);
      }
    });
    const off = onSweep((f) => r.push(f));
    const ro = new ResizeObserver(() => r.redraw());
    ro.observe(scope);
    ro.observe(fall);
    return () => {
      off();
      ro.disconnect();
      r.dispose();
    };
  }, []);

  const s = snapshot.value;
  const width = edges ? edges.endHz - edges.startHz : 0;
  const at = (hz: number) => (edges && width > 0 ? ((hz - edges.startHz) / width) * 100 : -1);
  const pbLeft = s ? at(s.passbandLowHz) : -1;
  const pbRight = s ? at(s.passbandHighHz) : -1;
  const tuned = s ? at(s.freqHz) : -1;
  return (
    <section class="panel spectate-scope" role="img" aria-label="Spectrum scope and waterfall">
      <div class="spectate-stack">
        <canvas ref={scopeRef} class="spectate-trace" aria-hidden="true" />
        <canvas ref={fallRef} class="spectate-fall" aria-hidden="true" />
        {pbRight > pbLeft && pbRight > 0 && pbLeft < 100 && (
          <div
            class="spectate-passband"
            style={{ left: `${Math.max(0, pbLeft)}%`, width: `${Math.min(100, pbRight) - Math.max(0, pbLeft)}%` }}
          />
        )}
        {tuned >= 0 && tuned <= 100 && <div class="spectate-tuned" style={{ left: `${tuned}%` }} />}
      </div>
      <div class="spectate-axis num dim" aria-hidden="true">
        {edges &&
          [0, 0.5, 1].map((t) => (
            <span key={t} style={{ left: `${t * 100}%` }}>
              {((edges.startHz + t * width) / 1e6).toFixed(3)}
            </span>
          ))}
      </div>
    </section>
  );
}
