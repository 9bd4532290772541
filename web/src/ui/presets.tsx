// Stored frequencies: add the current one under a name, recall one with a click, delete.
import { useState } from 'preact/hooks';
import { formatFreq } from '../lib/format';
import { presets, send, snapshot } from '../state/store';

export function PresetsPanel() {
  const [name, setName] = useState('');
  const s = snapshot.value;
  const list = presets.value;
  return (
    <section class="panel presets" aria-label="Presets">
      <h2>Presets</h2>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          const n = name.trim();
          if (n && send('addPreset', { name: n })) setName('');
        }}
      >
        <input
          aria-label="Preset name"
          placeholder="Name for this frequency"
          maxLength={64}
          value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
        />
        <button type="submit" disabled={!name.trim() || !s?.freqHz}>
          Add
        </button>
      </form>
      {list.length === 0 ? (
        <p class="dim">No presets yet.</p>
      ) : (
        <ul class="list" aria-label="Preset list">
          {list.map((p) => {
            const here = s?.freqHz === p.hz && s?.mode === p.mode;
            return (
              <li key={p.id} class={here ? 'current' : ''}>
                <button class="list-main" onClick={() => send('recallPreset', { id: p.id })} title="Recall">
                  <span class="list-name">{p.name}</span>
                  <span class="num dim">
                    {formatFreq(p.hz)} {p.mode}
                  </span>
                </button>
                <button
                  class="list-delete"
                  aria-label={`Delete preset ${p.name}`}
                  onClick={() => send('deletePreset', { id: p.id })}
                >
                  ×
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
