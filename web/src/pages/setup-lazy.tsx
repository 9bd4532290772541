// The setup wizard's code loads only when the wizard is shown: most visits never need it.
import { useEffect, useState } from 'preact/hooks';
import type { SetupWizardProps } from './setup';

type Wizard = (p: SetupWizardProps) => preact.JSX.Element;

export function LazySetupWizard(props: SetupWizardProps) {
  const [Comp, setComp] = useState<Wizard | null>(null);
  const [failed, setFailed] = useState('');
  useEffect(() => {
    import('./setup').then(
      (m) => setComp(() => m.SetupWizard),
      (e: unknown) => setFailed(e instanceof Error ? e.message : String(e)),
    );
  }, []);
  if (failed) return <p class="error">The setup page did not load: {failed}. Reload to try again.</p>;
  return Comp ? <Comp {...props} /> : <p class="dim">Loading the radio setup…</p>;
}

// Inline, so it applies before the wizard's own styles have loaded.
const overlay = {
  position: 'fixed',
  inset: 0,
  zIndex: 50,
  overflow: 'auto',
  background: 'var(--bg)',
} as const;

// A button that opens the wizard over the page, for changing a radio that is already set up.
export function RadioSetupButton() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    const esc = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, [open]);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Radio setup
      </button>
      {open && (
        <div role="dialog" aria-modal="true" aria-label="Radio setup" style={overlay}>
          <LazySetupWizard onCancel={() => setOpen(false)} onDone={() => setOpen(false)} />
        </div>
      )}
    </>
  );
}
