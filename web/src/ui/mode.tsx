// Mode, IF filter, data mode and filter width.
import { send, snapshot } from '../state/store';

const modes = ['LSB', 'USB', 'CW', 'CW-R', 'AM', 'FM', 'RTTY', 'RTTY-R'];

export function ModePanel() {
  const s = snapshot.value;
  if (!s) return null;
  const caps = s.caps;
  // The filter in force, or the first when the radio has not said.
  const filter = s.filter >= 1 && s.filter <= 3 ? s.filter : 1;
  const baseMode = s.mode;
  return (
    <div class="mode-panel">
      <div class="row" role="group" aria-label="Mode">
        {modes.map((m) => (
          <button key={m} aria-pressed={baseMode === m} onClick={() => send('setMode', { mode: m, filter })}>
            {m}
          </button>
        ))}
        {caps?.dataMode && (
          <button aria-pressed={s.dataMode} onClick={() => send('setDataMode', { on: !s.dataMode })} title="Data mode">
            DATA
          </button>
        )}
      </div>
      <div class="row" role="group" aria-label="Filter">
        {[1, 2, 3].map((f) => (
          <button key={f} aria-pressed={s.filter === f} onClick={() => send('setMode', { mode: baseMode, filter: f })}>
            FIL{f}
          </button>
        ))}
        {caps?.filterWidth && (
          <span class="row filter-width">
            <button
              aria-label="Narrower filter"
              disabled={s.filterIndex <= 0}
              onClick={() => send('setFilterWidth', { value: s.filterIndex - 1 })}
            >
              −
            </button>
            <output class="num width" aria-label="Filter width">
              {s.filterWidthHz > 0 ? `${s.filterWidthHz} Hz` : '—'}
            </output>
            <button
              aria-label="Wider filter"
              disabled={s.filterIndex >= 255}
              onClick={() => send('setFilterWidth', { value: s.filterIndex + 1 })}
            >
              +
            </button>
          </span>
        )}
      </div>
    </div>
  );
}
