// The radio's meters as bars: S (S units and dB over S9) while receiving, and power, SWR,
// ALC, compression, drain current and supply voltage, each only where the radio has it.
import type { Meters } from '../lib/types';
import { snapshot } from '../state/store';

interface Bar {
  key: keyof Meters;
  cap: string;
  label: string;
  // Fill from 0 to 1, and the reading as text.
  fill: (m: Meters) => number;
  text: (m: Meters) => string;
  // Past this fill the bar warns.
  warn?: number;
}

const clamp = (x: number) => (x < 0 ? 0 : x > 1 ? 1 : x);

export function sText(m: Meters): string {
  if (m.sPlusDB > 0) return `S9+${m.sPlusDB}`;
  return `S${m.sUnits}`;
}

const bars: Bar[] = [
  { key: 's', cap: 's', label: 'S', fill: (m) => clamp(m.s / 241), text: sText },
  { key: 'power', cap: 'power', label: 'PO', fill: (m) => clamp(m.power / 100), text: (m) => `${m.power}%` },
  {
    key: 'swr',
    cap: 'swr',
    label: 'SWR',
    fill: (m) => (m.swr <= 1 ? 0 : clamp((m.swr - 1) / 2)),
    text: (m) => (m.swr > 0 ? m.swr.toFixed(1) : '—'),
    warn: 0.5,
  },
  { key: 'alc', cap: 'alc', label: 'ALC', fill: (m) => clamp(m.alc / 100), text: (m) => `${m.alc}%`, warn: 0.8 },
  { key: 'comp', cap: 'comp', label: 'COMP', fill: (m) => clamp(m.comp / 100), text: (m) => `${m.comp}%` },
  { key: 'id', cap: 'id', label: 'ID', fill: (m) => clamp(m.id / 255), text: (m) => String(m.id) },
  { key: 'vd', cap: 'vd', label: 'VD', fill: (m) => clamp(m.vd / 255), text: (m) => String(m.vd) },
];

export function MetersPanel() {
  const s = snapshot.value;
  if (!s) return null;
  const have = s.caps?.meters ?? {};
  const txing = s.transmitting || s.txKeyed;
  const shown = bars.filter((b) => have[b.cap] !== false && (b.key === 's' ? true : have[b.cap] === true));
  return (
    <section class="panel meters" aria-label="Meters">
      {shown.map((b) => {
        const f = b.fill(s.meters);
        const idle = b.key === 's' ? txing : !txing && b.key !== 'vd' && b.key !== 'id';
        return (
          <div key={b.key} class={`meter${idle ? ' idle' : ''}`}>
            <span class="meter-label">{b.label}</span>
            <span class="meter-track">
              <span
                class={`meter-fill${b.warn !== undefined && f > b.warn ? ' warn' : ''}`}
                style={{ transform: `scaleX(${f})` }}
              />
            </span>
            <output class="num meter-value" aria-label={`${b.label} meter`}>
              {b.text(s.meters)}
            </output>
          </div>
        );
      })}
    </section>
  );
}
