// Levels (sliders, 0-255 as the radio counts them) and functions (switches and choices), with
// the attenuator and preamplifier. Only what "caps" says the radio has is shown.
import { attenuatorDB } from '../lib/format';
import { send, snapshot } from '../state/store';

const levelNames: Record<string, string> = {
  af: 'AF gain',
  rfGain: 'RF gain',
  squelch: 'Squelch',
  rfPower: 'RF power',
  micGain: 'Mic gain',
  compLevel: 'Compression',
  nrLevel: 'NR level',
  nbLevel: 'NB level',
  pbtInner: 'PBT inner',
  pbtOuter: 'PBT outer',
  notch: 'Notch',
  cwPitch: 'CW pitch',
  keySpeed: 'Key speed',
  monitor: 'Monitor',
  voxGain: 'VOX gain',
};
const levelOrder = Object.keys(levelNames);

// Functions that are more than on and off.
const choices: Record<string, { label: string; options: [number, string][] }> = {
  agc: { label: 'AGC', options: [[1, 'FAST'], [2, 'MID'], [3, 'SLOW']] },
};
const funcNames: Record<string, string> = {
  nb: 'NB',
  nr: 'NR',
  autoNotch: 'ANF',
  manualNotch: 'NOTCH',
  compressor: 'COMP',
  vox: 'VOX',
  breakIn: 'BK-IN',
  monitor: 'MON',
  twinPeak: 'TPF',
};

function label(name: string): string {
  return levelNames[name] ?? name.replace(/([A-Z])/g, ' $1').replace(/^./, (c) => c.toUpperCase());
}

export function LevelsPanel() {
  const s = snapshot.value;
  if (!s?.caps) return null;
  const caps = s.caps;
  const levels = Object.keys(caps.levels)
    .filter((k) => caps.levels[k])
    .sort((a, b) => (levelOrder.indexOf(a) + 1 || 99) - (levelOrder.indexOf(b) + 1 || 99));
  return (
    <section class="panel levels" aria-label="Levels">
      <h2>Levels</h2>
      <div class="level-grid">
        {levels.map((name) => {
          const v = s.levels[name] ?? 0;
          return (
            <label key={name} class="level">
              <span>{label(name)}</span>
              <input
                type="range"
                min={0}
                max={255}
                value={v}
                aria-label={label(name)}
                onChange={(e) => send('setLevel', { name, value: Number((e.target as HTMLInputElement).value) })}
              />
              <output class="num">{Math.round((v / 255) * 100)}%</output>
            </label>
          );
        })}
      </div>
    </section>
  );
}

export function FunctionsPanel() {
  const s = snapshot.value;
  if (!s?.caps) return null;
  const caps = s.caps;
  const toggles = Object.keys(caps.funcs).filter((k) => caps.funcs[k] && k !== 'preamp' && !(k in choices));
  const steps = s.attSteps ?? caps.attSteps ?? [];
  return (
    <section class="panel functions" aria-label="Functions">
      <h2>Functions</h2>
      <div class="row">
        {toggles.map((name) => {
          const on = (s.funcs[name] ?? 0) !== 0;
          return (
            <button key={name} aria-pressed={on} onClick={() => send('setFunc', { name, value: on ? 0 : 1 })}>
              {funcNames[name] ?? name}
            </button>
          );
        })}
      </div>
      {Object.entries(choices)
        .filter(([name]) => caps.funcs[name])
        .map(([name, c]) => (
          <div key={name} class="row" role="group" aria-label={c.label}>
            <span class="dim">{c.label}</span>
            {c.options.map(([v, text]) => (
              <button key={v} aria-pressed={s.funcs[name] === v} onClick={() => send('setFunc', { name, value: v })}>
                {text}
              </button>
            ))}
          </div>
        ))}
      {(caps.preamp > 0 || steps.length > 0) && (
        <div class="row" role="group" aria-label="Front end">
          {caps.preamp > 0 && caps.funcs.preamp !== false && (
            <>
              <span class="dim">Preamp</span>
              {Array.from({ length: caps.preamp + 1 }, (_, v) => (
                <button key={v} aria-pressed={(s.funcs.preamp ?? 0) === v} onClick={() => send('setFunc', { name: 'preamp', value: v })}>
                  {v === 0 ? 'OFF' : `P.AMP${v}`}
                </button>
              ))}
            </>
          )}
          {steps.length > 0 && (
            <>
              <span class="dim">Att</span>
              <button aria-pressed={s.attenuator === 0} onClick={() => send('setAtten', { value: 0 })}>
                OFF
              </button>
              {steps.map((b) => (
                <button key={b} aria-pressed={s.attenuator === b} onClick={() => send('setAtten', { value: b })}>
                  {attenuatorDB(b)} dB
                </button>
              ))}
            </>
          )}
        </div>
      )}
    </section>
  );
}
