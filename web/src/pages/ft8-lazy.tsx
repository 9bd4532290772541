// The FT8/FT4 panel's place in the control head. Its code loads only when the panel is
// opened, or at once when the operator left it open last time (or, never having chosen, while
// the monitor runs), so the control head's first load stays small.
import { useEffect, useState } from 'preact/hooks';
import { snapshot } from '../state/store';

type Panel = (p: { onHide?: () => void }) => preact.JSX.Element | null;

const openKey = 'quillmoor.ft8Open';
// The operator's last choice: open, hidden, or none yet (then the panel opens while the
// monitor runs).
function remembered(): boolean | null {
  try {
    const v = localStorage.getItem(openKey);
    return v === '1' ? true : v === '0' ? false : null;
  } catch {
    return null;
  }
}
function remember(open: boolean): void {
  try {
    localStorage.setItem(openKey, open ? '1' : '0');
  } catch {
    // Forgotten at the next load; the panel then opens when the monitor runs.
  }
}

export function FT8Slot() {
  const s = snapshot.value;
  const [open, setOpen] = useState<boolean | null>(remembered);
  const [Comp, setComp] = useState<Panel | null>(null);
  const [failed, setFailed] = useState('');
  const monitoring = !!s?.ft8On;
  const want = open ?? monitoring;
  useEffect(() => {
    if (!want || Comp) return;
    import('./ft8').then(
      (m) => setComp(() => m.FT8Panel),
      (e: unknown) => setFailed(e instanceof Error ? e.message : String(e)),
    );
  }, [want, Comp]);
  if (!s || !s.configured) return null;
  const wide = { gridColumn: '1 / -1' } as const;
  if (!want) {
    return (
      <section class="panel" style={wide} aria-label="FT8/FT4">
        <div class="row">
          <span class="dim">FT8/FT4</span>
          <button
            onClick={() => {
              remember(true);
              setOpen(true);
            }}
          >
            Open FT8/FT4
          </button>
        </div>
      </section>
    );
  }
  if (failed) {
    return (
      <p class="error" style={wide}>
        The FT8 panel did not load: {failed}. Reload to try again.
      </p>
    );
  }
  if (!Comp) {
    return (
      <p class="dim" style={wide}>
        Loading the FT8 panel…
      </p>
    );
  }
  return (
    <Comp
      onHide={() => {
        remember(false);
        setOpen(false);
      }}
    />
  );
}
