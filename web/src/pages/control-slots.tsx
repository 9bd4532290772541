// Places in the control head where panels of their own mount: the transmit controls (push to
// talk, receive audio) and the radio setup shown while no radio is set up.
import { snapshot } from '../state/store';

export function TransmitSlot() {
  const s = snapshot.value;
  if (!s) return null;
  return (
    <section class="panel transmit" aria-label="Transmit">
      <h2>Transmit</h2>
      <p class="dim">{s.allowTx ? 'Transmit is allowed.' : 'Receive only: start the daemon with -allow-tx to transmit.'}</p>
    </section>
  );
}

export function SetupSlot() {
  return (
    <main class="gate">
      <div class="panel gate-card">
        <h1>No radio is set up</h1>
        <p class="dim">Quillmoor is running, but it does not know which radio to talk to yet.</p>
      </div>
    </main>
  );
}
