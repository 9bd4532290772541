// Who hears this station, without any UI: PSK Reporter's receivers from the snapshot, the
// decode-sharing service's answers (which the daemon relays as the service wrote them), and
// where each station sits relative to ours, from its grid locator.
import { bandOf } from '../lib/bandplan';
import type { PSKHeard } from '../lib/types';

// A station on the map or in a list, whichever service named it.
export interface HeardStation {
  call: string;
  grid: string;
  band: string;
  mode: string;
  snr: number | null;
  atMs: number | null;
}

export interface LatLon {
  lat: number;
  lon: number;
}

// The centre of a Maidenhead locator of 2, 4 or 6 characters; null when it is none.
export function gridCentre(grid: string): LatLon | null {
  const g = grid.trim().toUpperCase();
  if (!/^[A-R]{2}(\d{2}([A-X]{2})?)?$/.test(g)) return null;
  let lon = (g.charCodeAt(0) - 65) * 20 - 180;
  let lat = (g.charCodeAt(1) - 65) * 10 - 90;
  let lonStep = 20;
  let latStep = 10;
  if (g.length >= 4) {
    lon += Number(g[2]) * 2;
    lat += Number(g[3]);
    lonStep = 2;
    latStep = 1;
  }
  if (g.length === 6) {
    lon += ((g.charCodeAt(4) - 65) * 5) / 60;
    lat += ((g.charCodeAt(5) - 65) * 2.5) / 60;
    lonStep = 5 / 60;
    latStep = 2.5 / 60;
  }
  return { lat: lat + latStep / 2, lon: lon + lonStep / 2 };
}

const earthKm = 6371;
const rad = Math.PI / 180;

// Great-circle distance in km and the bearing from `a` to `b` in degrees from north.
export function pathTo(a: LatLon, b: LatLon): { km: number; bearing: number } {
  const φ1 = a.lat * rad;
  const φ2 = b.lat * rad;
  const dφ = φ2 - φ1;
  const dλ = (b.lon - a.lon) * rad;
  const h = Math.sin(dφ / 2) ** 2 + Math.cos(φ1) * Math.cos(φ2) * Math.sin(dλ / 2) ** 2;
  const km = 2 * earthKm * Math.asin(Math.min(1, Math.sqrt(h)));
  const y = Math.sin(dλ) * Math.cos(φ2);
  const x = Math.cos(φ1) * Math.sin(φ2) - Math.sin(φ1) * Math.cos(φ2) * Math.cos(dλ);
  const bearing = ((Math.atan2(y, x) / rad) % 360 + 360) % 360;
  return { km, bearing };
}

// "1234 km" from our grid to theirs, or empty when either is unknown.
export function distanceText(mine: string, theirs: string): string {
  const a = gridCentre(mine);
  const b = gridCentre(theirs);
  if (!a || !b) return '';
  return `${Math.round(pathTo(a, b).km)} km`;
}

function timeOf(v: unknown): number | null {
  if (typeof v === 'number' && Number.isFinite(v) && v > 0) return v < 1e11 ? v * 1000 : v;
  if (typeof v !== 'string' || !v.trim()) return null;
  const t = v.trim();
  const ms = Date.parse(/^\d{4}-\d{2}-\d{2}T[\d:.]+$/.test(t) ? `${t}Z` : t);
  return Number.isFinite(ms) ? ms : null;
}

export function fromPSK(p: PSKHeard): HeardStation {
  return {
    call: p.receiver,
    grid: p.grid,
    band: bandOf(p.freqHz),
    mode: p.mode,
    snr: Number.isFinite(p.snr) ? p.snr : null,
    atMs: timeOf(p.at),
  };
}

const listKeys = ['heard', 'reports', 'receivers', 'stations', 'spots', 'points', 'decodes'];

// The entries of a service answer: the answer itself when it is a list, else the first list
// among its members under a name a service would give one.
function entriesOf(doc: unknown): unknown[] {
  if (Array.isArray(doc)) return doc;
  if (!doc || typeof doc !== 'object') return [];
  const o = doc as Record<string, unknown>;
  for (const k of listKeys) {
    if (Array.isArray(o[k])) return o[k] as unknown[];
  }
  return [];
}

function text(o: Record<string, unknown>, ...keys: string[]): string {
  for (const k of keys) {
    const v = o[k];
    if (typeof v === 'string' && v.trim()) return v.trim();
  }
  return '';
}

// The stations of a decode-sharing answer (who heard a call, or the map's stations). Entries
// without a call are left out; a band missing from an entry comes from its frequency.
export function stationsOf(doc: unknown): HeardStation[] {
  const out: HeardStation[] = [];
  for (const e of entriesOf(doc)) {
    if (!e || typeof e !== 'object') continue;
    const o = e as Record<string, unknown>;
    const call = text(o, 'receiver', 'call', 'callsign', 'station').toUpperCase();
    if (!call) continue;
    const hz = typeof o.freqHz === 'number' ? o.freqHz : typeof o.frequency === 'number' ? o.frequency : 0;
    const snr = typeof o.snr === 'number' && Number.isFinite(o.snr) ? Math.round(o.snr) : null;
    out.push({
      call,
      grid: text(o, 'grid', 'locator').toUpperCase(),
      band: text(o, 'band') || (hz > 0 ? bandOf(hz) : ''),
      mode: text(o, 'mode').toUpperCase(),
      snr,
      atMs: timeOf(o.at ?? o.time ?? o.lastHeard ?? o.seen),
    });
  }
  return out;
}

// A point of the map in a width x height box (longitude across, latitude up).
export function plot(p: LatLon, width: number, height: number): { x: number; y: number } {
  return { x: ((p.lon + 180) / 360) * width, y: ((90 - p.lat) / 180) * height };
}

// The stations that can be placed, one per call (the first named wins), with their places.
export function mapPoints(stations: readonly HeardStation[]): (HeardStation & LatLon)[] {
  const seen = new Set<string>();
  const out: (HeardStation & LatLon)[] = [];
  for (const s of stations) {
    const c = gridCentre(s.grid);
    if (!c || seen.has(s.call)) continue;
    seen.add(s.call);
    out.push({ ...s, ...c });
  }
  return out;
}
