// CW: send typed text, send a macro (in which %C stands for this station's call and %R for
// the other station's), abort, manage macros, and read what the decoder hears.
import { useState } from 'preact/hooks';
import { macros, send, snapshot } from '../state/store';

export function CWPanel() {
  const [text, setText] = useState('');
  const [call, setCall] = useState('');
  const [newName, setNewName] = useState('');
  const [newText, setNewText] = useState('');
  const [editing, setEditing] = useState(false);
  const s = snapshot.value;
  if (!s) return null;
  const canSend = s.allowTx && s.caps?.cwSend !== false;
  const isCW = s.mode === 'CW' || s.mode === 'CW-R';
  const otherCall = call.trim().toUpperCase();
  const withCall = otherCall ? { call: otherCall } : {};
  return (
    <section class="panel cw" aria-label="CW">
      <h2>CW</h2>
      <div class="row">
        <input
          aria-label="Their call"
          placeholder="Their call (%R)"
          class="call-input"
          value={call}
          autoCapitalize="characters"
          onInput={(e) => setCall((e.target as HTMLInputElement).value)}
        />
        <span class="dim">{s.myCall ? `%C = ${s.myCall}` : 'Set your call to use %C'}</span>
        <span class="dim num">
          {s.cwWpm > 0 ? `${s.cwWpm} wpm` : ''} {s.cwPitchHz > 0 ? `${s.cwPitchHz} Hz` : ''}
        </span>
      </div>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (text.trim() && send('sendCW', { text: text.trim(), ...withCall })) setText('');
        }}
      >
        <input
          aria-label="CW text"
          placeholder={canSend ? 'Text to send' : 'Transmit is disabled'}
          class="grow"
          value={text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
        />
        <button type="submit" disabled={!canSend || !text.trim()}>
          Send
        </button>
        <button type="button" class="danger" onClick={() => send('abortCW', {})}>
          Abort
        </button>
      </form>
      <div class="row macros" role="group" aria-label="Macros">
        {macros.value.map((m) => (
          <span key={m.id} class="macro">
            <button disabled={!canSend} title={m.text} onClick={() => send('sendMacro', { id: m.id, ...withCall })}>
              {m.name}
            </button>
            {editing && (
              <button
                class="list-delete"
                aria-label={`Delete macro ${m.name}`}
                onClick={() => send('deleteMacro', { id: m.id })}
              >
                ×
              </button>
            )}
          </span>
        ))}
        <button class="quiet" aria-pressed={editing} onClick={() => setEditing(!editing)}>
          {editing ? 'Done' : 'Edit macros'}
        </button>
      </div>
      {editing && (
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            if (newName.trim() && newText.trim() && send('addMacro', { name: newName.trim(), text: newText.trim() })) {
              setNewName('');
              setNewText('');
            }
          }}
        >
          <input
            aria-label="Macro name"
            placeholder="Name"
            class="macro-name"
            value={newName}
            onInput={(e) => setNewName((e.target as HTMLInputElement).value)}
          />
          <input
            aria-label="Macro text"
            placeholder="%R DE %C 5NN TU (%C: your call, %R: theirs)"
            class="grow"
            value={newText}
            onInput={(e) => setNewText((e.target as HTMLInputElement).value)}
          />
          <button type="submit" disabled={!newName.trim() || !newText.trim()}>
            Add macro
          </button>
        </form>
      )}
      <div class="row">
        <output class="cw-text" aria-label="Decoded CW" aria-live="polite">
          {s.cwText || <span class="dim">{isCW ? 'Listening…' : 'The decoder listens in CW.'}</span>}
        </output>
        <button class="quiet" onClick={() => send('clearCW', {})} disabled={!s.cwText}>
          Clear
        </button>
      </div>
    </section>
  );
}
