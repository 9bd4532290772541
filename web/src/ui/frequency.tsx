// The main frequency, read like the radio's own display and tuned digit by digit: the wheel
// over a digit turns that digit, a click picks it as the step for the arrow keys, and typing
// a number (or pressing Enter) opens the entry field.
import { signal } from '@preact/signals';
import { useRef, useState } from 'preact/hooks';
import { formatFreq, parseFreqInput } from '../lib/format';
import { notify, snapshot } from '../state/store';
import { shownFreq, tuneBy, tuneTo } from '../state/tune';

// The step the arrow keys tune by, in Hz: the digit picked last.
export const tuneStep = signal(readStep());

function readStep(): number {
  try {
    const v = Number(localStorage.getItem('quillmoor.tuneStep'));
    return [1, 10, 100, 1000, 10_000, 100_000, 1_000_000].includes(v) ? v : 100;
  } catch {
    return 100;
  }
}

export function setTuneStep(step: number): void {
  tuneStep.value = Math.min(1_000_000, Math.max(1, step));
  try {
    localStorage.setItem('quillmoor.tuneStep', String(tuneStep.value));
  } catch {
    // The step is only a convenience.
  }
}

// The digits of the display with the step each one tunes; dots are separators.
function digits(text: string): { ch: string; step: number }[] {
  const plain = text.replace(/\./g, '');
  let place = plain.length - 1;
  return [...text].map((ch) => (ch === '.' ? { ch, step: 0 } : { ch, step: 10 ** place-- }));
}

export function FrequencyDisplay() {
  const [entry, setEntry] = useState<string | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const hz = shownFreq.value;
  const text = formatFreq(hz);
  const known = hz > 0;

  const openEntry = (initial: string) => {
    setEntry(initial);
    queueMicrotask(() => inputRef.current?.focus());
  };
  const submit = () => {
    const v = parseFreqInput(entry ?? '');
    if (v === null) {
      notify(`"${entry}" is not a frequency; type it in MHz (14.074), kHz (14074) or Hz.`);
      return;
    }
    tuneTo(v);
    setEntry(null);
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      e.preventDefault();
      tuneBy((e.key === 'ArrowUp' ? 1 : -1) * tuneStep.value * (e.shiftKey ? 10 : 1));
    } else if (e.key === 'ArrowLeft') {
      e.preventDefault();
      setTuneStep(tuneStep.value * 10);
    } else if (e.key === 'ArrowRight') {
      e.preventDefault();
      setTuneStep(tuneStep.value / 10);
    } else if (/^[0-9.,]$/.test(e.key)) {
      e.preventDefault();
      openEntry(e.key);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      openEntry('');
    }
  };

  if (entry !== null) {
    return (
      <form
        class="freq-entry"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <input
          ref={inputRef}
          aria-label="New frequency"
          class="num"
          inputMode="decimal"
          autoComplete="off"
          value={entry}
          placeholder="14.074 or 14074"
          onInput={(e) => setEntry((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === 'Escape' && setEntry(null)}
          onBlur={() => setEntry(null)}
        />
        <button type="submit" onMouseDown={(e) => e.preventDefault()}>
          Tune
        </button>
      </form>
    );
  }

  return (
    <div
      class="freq"
      role="spinbutton"
      tabIndex={0}
      aria-label="Frequency"
      aria-valuenow={hz}
      aria-valuetext={known ? `${(hz / 1e6).toFixed(6)} MHz` : 'unknown'}
      title="Wheel over a digit tunes it; click a digit to pick the arrow-key step; type to enter"
      onKeyDown={onKey}
      onDblClick={() => openEntry('')}
    >
      <output class="num freq-digits">
        {digits(text).map((d, i) =>
          d.step === 0 ? (
            <span key={i} class="freq-sep">
              .
            </span>
          ) : (
            <span
              key={i}
              class={`freq-digit${d.step === tuneStep.value ? ' step' : ''}`}
              onWheel={(e) => {
                if (!known) return;
                e.preventDefault();
                tuneBy((e.deltaY < 0 ? 1 : -1) * d.step);
              }}
              onClick={() => setTuneStep(d.step)}
            >
              {d.ch}
            </span>
          ),
        )}
      </output>
      <span class="freq-unit dim">MHz</span>
    </div>
  );
}

// The other VFO, small, beside the main one.
export function SubFrequency() {
  const s = snapshot.value;
  if (!s || !s.caps?.subVfo) return null;
  return (
    <div class="subfreq" aria-label="Other VFO">
      <span class="dim">{s.split ? 'TX' : 'VFO B'}</span>{' '}
      <output class="num">{formatFreq(s.subFreqHz)}</output> <span class="dim">{s.subMode}</span>
    </div>
  );
}
