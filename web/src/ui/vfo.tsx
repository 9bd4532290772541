// VFO selection and the operations between the two VFOs, split, RIT/XIT with their offset,
// and the antenna tuner. Each control shows only when the radio has it. The radio does not
// report its tuner's state, so the tuner has plain on, off and tune buttons.
import { formatOffset } from '../lib/format';
import { send, snapshot } from '../state/store';

const ritStep = 10;

export function VfoPanel() {
  const s = snapshot.value;
  if (!s) return null;
  const caps = s.caps;
  return (
    <div class="vfo-panel">
      {caps?.subVfo && (
        <div class="row" role="group" aria-label="VFO">
          <button onClick={() => send('selectVFO', { on: true })} title="Select VFO A">
            VFO A
          </button>
          <button onClick={() => send('selectVFO', { on: false })} title="Select VFO B">
            VFO B
          </button>
          <button onClick={() => send('equaliseVFO', {})} title="Copy the selected VFO to the other">
            A=B
          </button>
          <button onClick={() => send('exchangeVFO', {})} title="Swap the VFOs">
            A⇄B
          </button>
          {caps.split && (
            <button aria-pressed={s.split} onClick={() => send('setSplit', { on: !s.split })}>
              SPLIT
            </button>
          )}
        </div>
      )}
      {(caps?.rit || caps?.xit) && (
        <div class="row" role="group" aria-label="RIT and XIT">
          {caps.rit && (
            <button aria-pressed={s.rit} onClick={() => send('setRIT', { on: !s.rit })}>
              RIT
            </button>
          )}
          {caps.xit && (
            <button aria-pressed={s.xit} onClick={() => send('setXIT', { on: !s.xit })}>
              XIT
            </button>
          )}
          <button
            aria-label="Offset down"
            disabled={s.ritOffset <= -9999}
            onClick={() => send('setRITOffset', { offset: Math.max(-9999, s.ritOffset - ritStep) })}
          >
            −
          </button>
          <output
            class="num offset"
            aria-label="RIT offset"
            title="Wheel to change"
            onWheel={(e) => {
              e.preventDefault();
              const next = s.ritOffset + (e.deltaY < 0 ? ritStep : -ritStep);
              send('setRITOffset', { offset: Math.max(-9999, Math.min(9999, next)) });
            }}
          >
            {formatOffset(s.ritOffset)}
          </output>
          <button
            aria-label="Offset up"
            disabled={s.ritOffset >= 9999}
            onClick={() => send('setRITOffset', { offset: Math.min(9999, s.ritOffset + ritStep) })}
          >
            +
          </button>
          <button onClick={() => send('setRITOffset', { offset: 0 })} title="Clear the offset">
            CLR
          </button>
        </div>
      )}
      {caps?.tuner && (
        <div class="row" role="group" aria-label="Tuner">
          <span class="dim">Tuner</span>
          <button onClick={() => send('setTuner', { value: 1 })}>ON</button>
          <button onClick={() => send('setTuner', { value: 0 })}>OFF</button>
          <button
            disabled={!s.allowTx}
            title={s.allowTx ? 'Start a tuning cycle (transmits)' : 'Tuning transmits; transmit is disabled'}
            onClick={() => send('setTuner', { value: 2 })}
          >
            TUNE
          </button>
        </div>
      )}
    </div>
  );
}
