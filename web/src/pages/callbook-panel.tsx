// The callbook look-up on the logbook page: a call's name, state, country and grid from QRZ,
// through the daemon; a failure says whether the call is unknown, the look-up is not set up,
// or the service failed.
import { useState } from 'preact/hooks';
import { cleanCall, lookupCall, lookupFailure, type CallbookInfo, type LookupFailure } from './callbook';

export function CallbookPanel() {
  const [call, setCall] = useState('');
  const [busy, setBusy] = useState(false);
  const [info, setInfo] = useState<CallbookInfo | null>(null);
  const [failure, setFailure] = useState<LookupFailure | null>(null);
  return (
    <section class="panel" aria-label="Callbook">
      <h2>Callbook</h2>
      <form
        class="row wrap"
        role="search"
        aria-label="Look up a call"
        onSubmit={async (e) => {
          e.preventDefault();
          const c = cleanCall(call);
          setInfo(null);
          if (!c) {
            setFailure({ kind: 'input', text: 'Type a callsign to look up, for example W1AW.' });
            return;
          }
          setBusy(true);
          setFailure(null);
          try {
            setInfo(await lookupCall(c));
          } catch (x) {
            setFailure(lookupFailure(c, x));
          } finally {
            setBusy(false);
          }
        }}
      >
        <input
          aria-label="Call to look up"
          placeholder="Call"
          size={10}
          value={call}
          onInput={(e) => setCall((e.target as HTMLInputElement).value)}
        />
        <button type="submit" disabled={busy}>
          {busy ? 'Looking up…' : 'Look up'}
        </button>
      </form>
      {failure && (
        <p class={failure.kind === 'unknown' ? 'dim' : 'error'} role="alert" aria-label="Callbook answer">
          {failure.text}
        </p>
      )}
      {info && (
        <dl class="callbook-info" aria-label="Callbook answer">
          <dt>Call</dt>
          <dd class="call">{info.call}</dd>
          <dt>Name</dt>
          <dd aria-label="Callbook name">{info.name || '—'}</dd>
          <dt>State</dt>
          <dd>{info.state || '—'}</dd>
          <dt>Country</dt>
          <dd>{info.country || '—'}</dd>
          <dt>Grid</dt>
          <dd aria-label="Callbook grid">{info.grid || '—'}</dd>
        </dl>
      )}
    </section>
  );
}
