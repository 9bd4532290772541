// Parks on the Air in the logbook: the activators on the air now (a click tunes the radio to
// one, in its mode) and a self-spot of this station, confirmed before it goes out. The spots
// come through the daemon, which keeps them a minute; tuning goes over the live channel, which
// this panel opens while it is shown.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, request } from '../lib/api';
import { formatFreq } from '../lib/format';
import { connect, disconnect, link, send, snapshot } from '../state/store';
import { tuneTo } from '../state/tune';
import { bands } from './logbook-model';
import { ageText, radioModeFor, selfSpot, spotsOn, spotTime, type POTASpot, type SelfSpot } from './pota-model';

const refreshMs = 60_000;

function message(e: unknown): string {
  if (e instanceof ApiError) return e.status === 0 ? 'The daemon is not answering; try again in a moment.' : e.message;
  return e instanceof Error ? e.message : String(e);
}

export function POTAPanel() {
  const [spots, setSpots] = useState<POTASpot[] | null>(null);
  const [err, setErr] = useState('');
  const [band, setBand] = useState('');
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    connect();
    return () => disconnect();
  }, []);

  useEffect(() => {
    let stop = false;
    const load = async () => {
      try {
        const r = await request<{ spots: POTASpot[] }>('GET', '/api/pota/spots');
        if (stop) return;
        setSpots(r.spots ?? []);
        setErr('');
      } catch (e) {
        if (!stop) setErr(`POTA spots: ${message(e)}`);
      } finally {
        if (!stop) setNow(Date.now());
      }
    };
    void load();
    const t = setInterval(load, refreshMs);
    return () => {
      stop = true;
      clearInterval(t);
    };
  }, []);

  const s = snapshot.value;
  const live = link.value === 'open' && !!s?.connected;
  const tune = (spot: POTASpot) => {
    if (!live || !s) return;
    tuneTo(spot.freqHz);
    const mode = radioModeFor(spot.mode, spot.freqHz);
    if (mode && mode !== s.mode) send('setMode', { mode, filter: s.filter >= 1 && s.filter <= 3 ? s.filter : 1 });
  };
  const shown = spots ? spotsOn(spots, band) : [];

  return (
    <section class="panel" aria-label="Parks on the Air">
      <h2>Parks on the Air</h2>
      <div class="row wrap">
        <select aria-label="Show spots on" value={band} onChange={(e) => setBand((e.target as HTMLSelectElement).value)}>
          <option value="">All bands</option>
          {bands.map((b) => (
            <option key={b} value={b}>
              {b}
            </option>
          ))}
        </select>
        <span class="dim" aria-live="polite">
          {live ? 'Click a spot to tune the radio to it.' : 'Waiting for the radio; spots tune it once it is connected.'}
        </span>
        <span class="grow" />
        {s && s.freqHz > 0 && (
          <output class="num" aria-label="Radio frequency">
            {formatFreq(s.freqHz)} {s.mode}
          </output>
        )}
      </div>
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
      {!spots && !err && <p class="dim">Asking for spots…</p>}
      {spots && shown.length === 0 && <p class="dim">No activators spotted{band ? ` on ${band}` : ''} right now.</p>}
      {shown.length > 0 && (
        <div class="logbook-scroll pota-list">
          <table class="logbook-table pota-table" aria-label="POTA spots">
            <thead>
              <tr>
                <th class="num">MHz</th>
                <th>Mode</th>
                <th>Activator</th>
                <th>Park</th>
                <th>Name</th>
                <th>Location</th>
                <th>Comments</th>
                <th class="num">Age</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((p, i) => (
                <tr
                  key={`${p.activator}-${p.reference}-${p.freqHz}-${i}`}
                  class={`pota-spot${live ? ' clickable' : ''}`}
                  tabIndex={0}
                  aria-label={`${p.activator} in ${p.reference} on ${formatFreq(p.freqHz)} ${p.mode}`}
                  title={live ? `Tune to ${formatFreq(p.freqHz)}` : 'The radio is not connected'}
                  onClick={() => tune(p)}
                  onKeyDown={(e) => e.key === 'Enter' && tune(p)}
                >
                  <td class="num">{formatFreq(p.freqHz)}</td>
                  <td>{p.mode}</td>
                  <td class="call">{p.activator}</td>
                  <td>{p.reference}</td>
                  <td class="ellipsis" title={p.park}>
                    {p.park}
                  </td>
                  <td class="dim">{p.location}</td>
                  <td class="dim ellipsis" title={p.comments ?? ''}>
                    {p.comments ?? ''}
                  </td>
                  <td class="num dim">{ageText(spotTime(p.at), now)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <SelfSpotForm />
    </section>
  );
}

function SelfSpotForm() {
  const [reference, setReference] = useState('');
  const [comments, setComments] = useState('');
  const [problem, setProblem] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [posting, setPosting] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const s = snapshot.value;
  const station = s ? { myCall: s.myCall, freqHz: s.freqHz, mode: s.mode, connected: link.value === 'open' && s.connected } : null;
  // The confirmation follows the radio: what it shows is what goes out.
  const spot = selfSpot(station, reference, comments);

  const post = async (ready: SelfSpot) => {
    setPosting(true);
    try {
      await request('POST', '/api/pota/spot', { json: ready.body });
      setResult({ ok: true, text: `Spotted ${ready.call} in ${ready.body.reference} on ${formatFreq(ready.freqHz)} ${ready.mode}.` });
      setConfirming(false);
    } catch (x) {
      setResult({ ok: false, text: `Self-spot: ${message(x)}` });
    } finally {
      setPosting(false);
    }
  };

  return (
    <div class="pota-self">
      <form
        class="row wrap"
        aria-label="Spot yourself"
        onSubmit={(e) => {
          e.preventDefault();
          setResult(null);
          if (typeof spot === 'string') {
            setProblem(spot);
            return;
          }
          setProblem('');
          setConfirming(true);
        }}
      >
        <span>Spot yourself</span>
        <input
          aria-label="Park reference"
          placeholder="Park, e.g. K-0001"
          size={10}
          value={reference}
          onInput={(e) => {
            setReference((e.target as HTMLInputElement).value);
            setConfirming(false);
          }}
        />
        <input
          aria-label="Spot comment"
          placeholder="Comment"
          size={24}
          maxLength={120}
          value={comments}
          onInput={(e) => {
            setComments((e.target as HTMLInputElement).value);
            setConfirming(false);
          }}
        />
        <button type="submit" disabled={posting || confirming}>
          Self-spot…
        </button>
      </form>
      {problem && !confirming && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
      {confirming && (
        <div class="pota-confirm row wrap" role="group" aria-label="Confirm the self-spot">
          {typeof spot === 'string' ? (
            <span class="error">{spot}</span>
          ) : (
            <span>
              Post <b class="call">{spot.call}</b> in <b>{spot.body.reference}</b> on{' '}
              <b class="num">{formatFreq(spot.freqHz)}</b> <b>{spot.mode}</b>
              {spot.body.comments ? ` (“${spot.body.comments}”)` : ''} to the POTA spot list?
            </span>
          )}
          <button class="primary" disabled={posting || typeof spot === 'string'} onClick={() => typeof spot !== 'string' && void post(spot)}>
            {posting ? 'Posting…' : 'Post the spot'}
          </button>
          <button class="quiet" disabled={posting} onClick={() => setConfirming(false)}>
            Cancel
          </button>
        </div>
      )}
      {result && (
        <p class={result.ok ? 'ok-text' : 'error'} role="status" aria-label="Self-spot result">
          {result.text}
        </p>
      )}
    </div>
  );
}
