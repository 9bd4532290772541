// Who else is at the radio: operators on the live channel, who holds the transmitter, who
// asked for it, and the last thing someone did. Also an available update.
import { holderId, operatorName, send, setOperatorName, snapshot } from '../state/store';

export function PeoplePanel() {
  const s = snapshot.value;
  if (!s) return null;
  const ops = s.operators ?? [];
  const me = holderId.value;
  const others = ops.filter((o) => o.id !== me);
  return (
    <section class="panel people" aria-label="Operators">
      <h2>Operators</h2>
      <label class="row">
        <span class="dim">Your name</span>
        <input
          aria-label="Your name"
          maxLength={24}
          placeholder="Shown to other operators"
          value={operatorName.value}
          onChange={(e) => setOperatorName((e.target as HTMLInputElement).value)}
        />
      </label>
      {ops.length > 0 && (
        <ul class="list plain" aria-label="Operators present">
          {ops.map((o) => (
            <li key={o.id}>
              {o.name || <span class="dim">unnamed</span>}
              {o.id === me && <span class="dim"> (you)</span>}
              {o.tx && <span class="badge tx">TX</span>}
            </li>
          ))}
        </ul>
      )}
      {others.some((o) => o.tx) && (
        <button onClick={() => send('askTX', {})} title="Let the operator on the air know you want to transmit">
          Ask for the transmitter
        </button>
      )}
      {s.txAskBy && <p class="notice">{s.txAskBy} asks for the transmitter.</p>}
      {s.lastAction && <p class="dim">{s.lastAction}</p>}
      {s.update && (
        <p class="notice">
          Quillmoor {s.update.version} is available.{' '}
          {s.update.page && (
            <a href={s.update.page} target="_blank" rel="noreferrer noopener">
              What is new
            </a>
          )}
        </p>
      )}
    </section>
  );
}
