// The FT8/FT4 panel: the monitor and its protocol, the decode list (newest first; CQ calls,
// calls to this station and stations already in the log each in their own colour), answering
// a decode with a click, calling CQ, free text, hound mode, halt and holding transmission,
// the transmit lane and attenuation, the exchange's status with the clock-error warning, and
// who hears this station.
// Everything it changes goes over the live channel; the snapshot shows what the daemon did.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, request } from '../lib/api';
import type { FT8Decode, State } from '../lib/types';
import { lanePick, laneMaxHz, laneMinHz, txAudioHz } from '../state/lane';
import { notices, send, snapshot } from '../state/store';
import {
  clockWarning,
  cleanModifier,
  decodeKey,
  engageArgs,
  isWorkedRefusal,
  laneAtFraction,
  lookOf,
  newestFirst,
  parityName,
  rowClass,
  slotChoices,
  stripMaxHz,
  workedQuery,
} from './ft8-model';
import { HeardPanel } from './ft8-heard';
import './ft8.css';

interface LogPage {
  qsos: { call: string }[];
  total: number;
}

// The calls in the log on this band in this mode, for the worked-before colour. Asked again
// when the band or mode changes and after each contact the FT8 station logs.
function useWorked(band: string, protocol: string, logged: number): Set<string> {
  const [worked, setWorked] = useState<Set<string>>(new Set());
  useEffect(() => {
    if (!band) {
      setWorked(new Set());
      return;
    }
    const ctl = new AbortController();
    void (async () => {
      const calls = new Set<string>();
      const base = workedQuery(band, protocol);
      try {
        for (let offset = 0; ; ) {
          const page = await request<LogPage>('GET', `/api/log?${base}&offset=${offset}`, { signal: ctl.signal });
          for (const q of page.qsos) calls.add(q.call.toUpperCase());
          offset += page.qsos.length;
          if (page.qsos.length === 0 || offset >= page.total) break;
        }
        setWorked(calls);
      } catch (e) {
        // Without a log (no database) nothing counts as worked; an abort means the band moved.
        if (e instanceof ApiError) setWorked(new Set());
      }
    })();
    return () => ctl.abort();
  }, [band, protocol, logged]);
  return worked;
}

export function FT8Panel(props: { onHide?: () => void }) {
  const s = snapshot.value;
  if (!s) return null;
  return <FT8View s={s} {...props} />;
}

function FT8View({ s, onHide }: { s: State; onHide?: (() => void) | undefined }) {
  const protocol = s.ft8Protocol === 'FT4' ? 'FT4' : 'FT8';
  const on = !!s.ft8On;
  const worked = useWorked(s.band, protocol, s.qsoCount ?? 0);
  const busy = !!s.ft8With || (s.ft8TxParity ?? -1) >= 0;
  const clock = clockWarning(s.ft8ClockErrSec);

  return (
    <section class="panel ft8" aria-label="FT8/FT4">
      <h2 class="row">
        <span>{protocol}</span>
        <span class={`pill ${on ? 'ok' : ''}`}>{on ? 'monitoring' : 'monitor off'}</span>
        <span class="grow" />
        {onHide && (
          <button class="quiet" onClick={onHide}>
            Hide
          </button>
        )}
      </h2>
      <div class="row ft8-controls">
        <button aria-pressed={on} onClick={() => send('setFT8Monitor', { on: !on, mode: protocol })}>
          Monitor {on ? 'on' : 'off'}
        </button>
        <label class="row">
          <span class="dim">Protocol</span>
          <select
            aria-label="Protocol"
            value={protocol}
            onChange={(e) => send('setFT8Monitor', { on, mode: (e.target as HTMLSelectElement).value })}
          >
            <option value="FT8">FT8</option>
            <option value="FT4">FT4</option>
          </select>
        </label>
        <button aria-pressed={!!s.ft8Hound} onClick={() => send('ft8Hound', { on: !s.ft8Hound })} title="Answer a fox above 1000 Hz">
          Hound {s.ft8Hound ? 'on' : 'off'}
        </button>
        <button class="quiet" onClick={() => send('ft8Clear', {})}>
          Clear decodes
        </button>
      </div>
      {s.ft8Warning && (
        <p class="warn-text" role="alert" aria-label="FT8 warning">
          {s.ft8Warning}
        </p>
      )}
      {clock && (
        <p class="warn-text" role="alert" aria-label="Clock warning">
          {clock}
        </p>
      )}
      <ExchangeStatus s={s} busy={busy} />
      <TransmitControls s={s} />
      <LaneControls s={s} />
      <DecodeList s={s} worked={worked} />
      <HeardPanel s={s} />
    </section>
  );
}

function ExchangeStatus({ s, busy }: { s: State; busy: boolean }) {
  const tx = txAudioHz(s.ft8TxHz, s.ft8TxLaneHz);
  return (
    <div class="ft8-status">
      <output class="ft8-status-line" aria-label="FT8 status">
        {s.ft8Status || (busy ? '' : 'Idle')}
      </output>
      <div class="row dim ft8-facts">
        {s.ft8With && (
          <span>
            With <b class="call">{s.ft8With}</b>
          </span>
        )}
        {(s.ft8TxParity ?? -1) >= 0 && <span>TX slot {parityName(s.ft8TxParity)}</span>}
        {tx > 0 && <span class="num">TX at {tx} Hz</span>}
        <span class="num" title="Median time offset of recent decodes">
          Clock {(s.ft8ClockErrSec ?? 0).toFixed(1)} s
        </span>
        <span class="num">Logged {s.qsoCount ?? 0}</span>
      </div>
    </div>
  );
}

function SlotSelect(props: { label: string; value: string; onChange: (v: string) => void }) {
  return (
    <select aria-label={props.label} value={props.value} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
      {slotChoices.map((c) => (
        <option key={c.value} value={c.value}>
          {c.label}
        </option>
      ))}
    </select>
  );
}

function TransmitControls({ s }: { s: State }) {
  const [modifier, setModifier] = useState('');
  const [cqSlot, setCqSlot] = useState('next');
  const [free, setFree] = useState('');
  const [freeSlot, setFreeSlot] = useState('next');
  const enabled = s.ft8TxEnabled !== false;
  const ready = s.allowTx && s.audio?.tx;
  return (
    <div class="ft8-tx">
      <div class="row">
        <span class={`pill ${s.allowTx ? 'ok' : 'bad'}`} title="The station's transmit permission, set in the radio setup">
          {s.allowTx ? 'TX allowed' : 'TX not allowed'}
        </span>
        <span class={`pill ${s.audio?.tx ? 'ok' : 'bad'}`} title="The radio's transmit audio path">
          {s.audio?.tx ? 'TX audio on' : 'TX audio off'}
        </span>
        <button
          aria-pressed={enabled}
          onClick={() => send('ft8TxEnabled', { on: !enabled })}
          title={enabled ? 'Hold transmission; the exchange keeps following decodes' : 'Let the exchange transmit again'}
        >
          {enabled ? 'TX enabled' : 'TX held'}
        </button>
        <button class="danger" onClick={() => send('ft8Halt', {})}>
          Halt
        </button>
        {!ready && <span class="dim">Transmit needs permission and transmit audio in the radio setup.</span>}
      </div>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          send('ft8CQ', { text: cqSlot, call: cleanModifier(modifier) });
        }}
      >
        <input
          aria-label="CQ modifier"
          placeholder="Modifier (DX, POTA, NA…)"
          size={12}
          maxLength={8}
          value={modifier}
          onInput={(e) => setModifier((e.target as HTMLInputElement).value)}
        />
        <SlotSelect label="CQ slot" value={cqSlot} onChange={setCqSlot} />
        <button type="submit">Call CQ</button>
      </form>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          const text = free.trim();
          if (!text) return;
          send('ft8Free', { text, mode: freeSlot });
        }}
      >
        <input
          aria-label="Free text"
          placeholder="Free text, up to 13 characters"
          size={20}
          value={free}
          onInput={(e) => setFree((e.target as HTMLInputElement).value.toUpperCase())}
        />
        <SlotSelect label="Free text slot" value={freeSlot} onChange={setFreeSlot} />
        <button type="submit" disabled={!free.trim()}>
          Send
        </button>
      </form>
    </div>
  );
}

// A number field that sends its value when the operator leaves it or presses Enter, and
// follows the snapshot otherwise.
function NumberField(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  unit: string;
  onCommit: (v: number) => void;
}) {
  const [text, setText] = useState<string | null>(null);
  const commit = () => {
    if (text === null) return;
    const v = Number(text);
    setText(null);
    if (text.trim() !== '' && Number.isFinite(v) && v !== props.value) props.onCommit(v);
  };
  return (
    <label class="row">
      <span class="dim">{props.label}</span>
      <input
        type="number"
        class="num"
        aria-label={props.label}
        min={props.min}
        max={props.max}
        step={props.step}
        value={text ?? String(props.value)}
        onInput={(e) => setText((e.target as HTMLInputElement).value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === 'Enter' && commit()}
      />
      <span class="dim">{props.unit}</span>
    </label>
  );
}

// The audio passband from 0 to 3000 Hz: the newest slot's decodes as marks, the lane and the
// running exchange's offset; a click sets the lane there.
function LaneStrip({ s }: { s: State }) {
  const list = s.ft8Decodes ?? [];
  const lastSlot = [...list].reverse().find((d) => !d.tx)?.slot;
  const marks = list.filter((d) => !d.tx && d.slot === lastSlot);
  const lane = s.ft8TxLaneHz ?? 0;
  const tx = s.ft8TxHz ?? 0;
  const pct = (hz: number) => `${(hz / stripMaxHz) * 100}%`;
  return (
    <div
      class="ft8-strip"
      role="slider"
      tabIndex={0}
      aria-label="Transmit lane"
      aria-valuemin={laneMinHz}
      aria-valuemax={laneMaxHz}
      aria-valuenow={lane}
      aria-valuetext={lane > 0 ? `${lane} Hz` : 'no lane'}
      onClick={(e) => {
        const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
        send('ft8TxLane', { value: laneAtFraction((e.clientX - box.left) / box.width) });
      }}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 100 : 10;
        const from = lane > 0 ? lane : 1500;
        if (e.key === 'ArrowRight' || e.key === 'ArrowUp') send('ft8TxLane', { value: Math.min(laneMaxHz, from + step) });
        else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') send('ft8TxLane', { value: Math.max(laneMinHz, from - step) });
        else return;
        e.preventDefault();
      }}
    >
      {[500, 1000, 1500, 2000, 2500].map((hz) => (
        <span key={hz} class="ft8-strip-tick num" style={{ left: pct(hz) }}>
          {hz}
        </span>
      ))}
      {marks.map((d) => (
        <span key={decodeKey(d)} class="ft8-strip-sig" style={{ left: pct(d.freqHz) }} title={d.text} />
      ))}
      {lane > 0 && <span class="ft8-strip-lane" style={{ left: pct(lane) }} title={`Lane ${lane} Hz`} />}
      {tx > 0 && tx !== lane && <span class="ft8-strip-tx" style={{ left: pct(tx) }} title={`Transmitting at ${tx} Hz`} />}
    </div>
  );
}

function LaneControls({ s }: { s: State }) {
  const lane = s.ft8TxLaneHz ?? 0;
  const picking = lanePick.value;
  // Leaving the panel (or the page) stops waiting for a waterfall click.
  useEffect(() => () => void (lanePick.value = false), []);
  return (
    <div class="ft8-lane">
      <LaneStrip s={s} />
      <div class="row">
        <NumberField
          label="Lane"
          value={lane}
          min={0}
          max={laneMaxHz}
          step={10}
          unit={lane > 0 ? 'Hz' : 'Hz (none: the decode’s own frequency)'}
          onCommit={(v) => send('ft8TxLane', { value: Math.max(0, Math.min(65535, Math.round(v))) })}
        />
        <button class="quiet" disabled={lane === 0} onClick={() => send('ft8TxLane', { value: 0 })}>
          No lane
        </button>
        <button aria-pressed={picking} onClick={() => (lanePick.value = !picking)}>
          {picking ? 'Click the waterfall…' : 'Pick on waterfall'}
        </button>
        <NumberField
          label="Attenuation"
          value={s.ft8TxAttenDb ?? 0}
          min={0}
          max={30}
          step={0.5}
          unit="dB"
          onCommit={(v) => send('ft8TxAtten', { fvalue: v })}
        />
      </div>
    </div>
  );
}

function DecodeList({ s, worked }: { s: State; worked: Set<string> }) {
  const rows = newestFirst(s.ft8Decodes);
  // After the daemon refuses a station already worked, a second click on it works it anyway.
  const clicked = useRef('');
  const [armed, setArmed] = useState('');
  const seen = useRef(notices.value.at(-1)?.id ?? 0);
  const latest = notices.value.at(-1);
  useEffect(() => {
    if (!latest || latest.id <= seen.current) return;
    seen.current = latest.id;
    if (isWorkedRefusal(latest.text)) setArmed(clicked.current);
  }, [latest]);

  const answer = (d: FT8Decode) => {
    const key = decodeKey(d);
    const args = engageArgs(d, armed === key);
    if (!args) return;
    clicked.current = key;
    setArmed('');
    send('ft8Engage', args);
  };

  return (
    <div class="ft8-decodes">
      <div class="row dim ft8-legend" aria-hidden="true">
        <span class="ft8-cq">CQ</span>
        <span class="ft8-tous">to {s.myCall || 'you'}</span>
        <span class="ft8-worked">worked on {s.band || 'this band'}</span>
        <span class="ft8-sent">sent</span>
        <span class="grow" />
        <span>Click a line to answer it</span>
      </div>
      {rows.length === 0 ? (
        <p class="dim">{s.ft8On ? 'Listening… decodes appear at the end of each slot.' : 'Switch the monitor on to decode.'}</p>
      ) : (
        <table class="ft8-table" aria-label="FT8 decodes">
          <thead>
            <tr>
              <th>UTC</th>
              <th class="num">dB</th>
              <th class="num">DT</th>
              <th class="num">Hz</th>
              <th>Message</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.map((d, i) => {
              const look = lookOf(d, s.myCall, worked);
              const key = decodeKey(d);
              const isArmed = armed === key;
              return (
                <tr
                  key={`${key}|${i}`}
                  class={rowClass(look)}
                  tabIndex={d.tx ? -1 : 0}
                  aria-label={d.tx ? `sent ${d.text}` : `${d.text}${look.worked ? ', worked before' : ''}`}
                  onClick={() => answer(d)}
                  onKeyDown={(e) => e.key === 'Enter' && answer(d)}
                >
                  <td class="num dim">{d.slot}</td>
                  <td class="num">{d.tx ? '' : d.snr}</td>
                  <td class="num dim">{d.tx ? '' : d.dt.toFixed(1)}</td>
                  <td class="num">{Math.round(d.freqHz)}</td>
                  <td class="ft8-text">
                    {d.text}
                    {isArmed && <span class="ft8-again"> — click again to work them anyway</span>}
                  </td>
                  <td class="dim">{d.place ?? ''}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
