// Who hears this station, in the FT8 panel: the receivers PSK Reporter names (from the
// snapshot), who the decode-sharing service says heard us, and both on a map of locators
// around our own. The service answers are asked for once a minute while the panel is open.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, request } from '../lib/api';
import type { State } from '../lib/types';
import { ageText } from './pota-model';
import {
  distanceText,
  fromPSK,
  gridCentre,
  mapPoints,
  plot,
  stationsOf,
  type HeardStation,
} from './ft8-heard-model';

const refreshMs = 60_000;

interface Relay {
  stations: HeardStation[] | null;
  error: string;
}

// One relay endpoint asked now and every minute; its stations, or why there are none.
function useRelay(path: string): Relay {
  const [relay, setRelay] = useState<Relay>({ stations: null, error: '' });
  useEffect(() => {
    let stop = false;
    const load = async () => {
      try {
        const doc = await request<unknown>('GET', path);
        if (!stop) setRelay({ stations: stationsOf(doc), error: '' });
      } catch (e) {
        if (stop) return;
        const text = e instanceof ApiError && e.status === 0 ? 'the daemon is not answering' : e instanceof Error ? e.message : String(e);
        setRelay((r) => ({ stations: r.stations, error: text }));
      }
    };
    void load();
    const t = setInterval(load, refreshMs);
    return () => {
      stop = true;
      clearInterval(t);
    };
  }, [path]);
  return relay;
}

function StationTable(props: { label: string; rows: HeardStation[]; myGrid: string; now: number }) {
  return (
    <table class="ft8-table ft8-heard-table" aria-label={props.label}>
      <thead>
        <tr>
          <th>Call</th>
          <th>Grid</th>
          <th class="num">Distance</th>
          <th>Band</th>
          <th>Mode</th>
          <th class="num">dB</th>
          <th class="num">Age</th>
        </tr>
      </thead>
      <tbody>
        {props.rows.map((h, i) => (
          <tr key={`${h.call}-${i}`} aria-label={`${h.call}${h.grid ? ` in ${h.grid}` : ''}`}>
            <td class="call">{h.call}</td>
            <td>{h.grid}</td>
            <td class="num">{distanceText(props.myGrid, h.grid)}</td>
            <td>{h.band}</td>
            <td>{h.mode}</td>
            <td class="num">{h.snr ?? ''}</td>
            <td class="num dim">{ageText(h.atMs, props.now)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

const mapW = 360;
const mapH = 180;

// Longitude across and latitude up, with a 30-degree graticule: enough to see which way and
// how far the signal went without shipping a coastline.
function HeardMap(props: { myGrid: string; psk: HeardStation[]; shared: HeardStation[] }) {
  const me = gridCentre(props.myGrid);
  const psk = mapPoints(props.psk);
  const shared = mapPoints(props.shared).filter((p) => !psk.some((q) => q.call === p.call));
  const lines = [];
  for (let lon = -150; lon <= 150; lon += 30) lines.push(<line key={`x${lon}`} x1={lon + 180} y1={0} x2={lon + 180} y2={mapH} />);
  for (let lat = -60; lat <= 60; lat += 30) lines.push(<line key={`y${lat}`} x1={0} y1={90 - lat} x2={mapW} y2={90 - lat} />);
  const total = psk.length + shared.length;
  return (
    <svg
      class="ft8-map"
      viewBox={`0 0 ${mapW} ${mapH}`}
      role="img"
      aria-label={`Map of ${total} station${total === 1 ? '' : 's'} that heard us`}
    >
      <rect class="ft8-map-sea" x={0} y={0} width={mapW} height={mapH} />
      <g class="ft8-map-grid">{lines}</g>
      {me &&
        psk.concat(shared).map((p) => {
          const a = plot(me, mapW, mapH);
          const b = plot(p, mapW, mapH);
          return <line key={`path-${p.call}`} class="ft8-map-path" x1={a.x} y1={a.y} x2={b.x} y2={b.y} />;
        })}
      {shared.map((p) => {
        const at = plot(p, mapW, mapH);
        return (
          <circle key={`s-${p.call}`} class="ft8-map-shared" cx={at.x} cy={at.y} r={2.5}>
            <title>{`${p.call} ${p.grid}`}</title>
          </circle>
        );
      })}
      {psk.map((p) => {
        const at = plot(p, mapW, mapH);
        return (
          <circle key={`p-${p.call}`} class="ft8-map-psk" cx={at.x} cy={at.y} r={2.5}>
            <title>{`${p.call} ${p.grid}`}</title>
          </circle>
        );
      })}
      {me &&
        (() => {
          const at = plot(me, mapW, mapH);
          return (
            <circle class="ft8-map-me" cx={at.x} cy={at.y} r={3.5}>
              <title>{`You, ${props.myGrid}`}</title>
            </circle>
          );
        })()}
    </svg>
  );
}

export function HeardPanel({ s }: { s: State }) {
  const heard = useRelay('/api/reporter/heard');
  const map = useRelay('/api/reporter/map');
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);
  const psk = (s.pskSpots ?? []).map(fromPSK);
  const shared = heard.stations ?? [];
  return (
    <details class="ft8-heard" open>
      <summary>
        Who hears us <span class="dim num">({psk.length} PSK Reporter, {shared.length} shared)</span>
      </summary>
      <div class="ft8-heard-body">
        <HeardMap myGrid={s.myGrid} psk={psk} shared={[...shared, ...(map.stations ?? [])]} />
        <div class="ft8-heard-lists">
          <h3>PSK Reporter</h3>
          {!s.pskOn ? (
            <p class="dim">PSK Reporter is off. Switch it on in Settings; it needs your call and grid.</p>
          ) : psk.length === 0 ? (
            <p class="dim">No receiver has reported {s.myCall || 'you'} in the last 15 minutes yet.</p>
          ) : (
            <StationTable label="Heard by, from PSK Reporter" rows={psk} myGrid={s.myGrid} now={now} />
          )}
          <h3>Shared decodes</h3>
          {heard.error ? (
            <p class="dim" role="status" aria-label="Shared decodes status">
              {heard.error}
            </p>
          ) : heard.stations === null ? (
            <p class="dim">Asking…</p>
          ) : shared.length === 0 ? (
            <p class="dim">Nobody sharing decodes has heard {s.myCall || 'you'} lately.</p>
          ) : (
            <StationTable label="Heard by, from shared decodes" rows={shared} myGrid={s.myGrid} now={now} />
          )}
          {map.error && !heard.error && <p class="dim">Map: {map.error}</p>}
        </div>
      </div>
    </details>
  );
}
