// One button per band the radio covers; the band in use is lit. A press recalls the band's
// memory (last frequency and mode used there).
import { send, snapshot } from '../state/store';

export function BandBar() {
  const s = snapshot.value;
  const bands = s?.bands ?? [];
  if (!bands.length) return null;
  return (
    <nav class="bandbar row" aria-label="Bands">
      {bands.map((b) => (
        <button key={b} aria-pressed={s?.band === b} onClick={() => send('setBand', { name: b })}>
          {b}
        </button>
      ))}
    </nav>
  );
}
