// Parks on the Air as the logbook shows them: the spots, a filter by band, what a click on one
// does to the radio, and the self-spot the operator confirms before it goes out.
import { bandOf } from '../lib/bandplan';

export interface POTASpot {
  activator: string;
  reference: string;
  park: string;
  location: string;
  mode: string;
  comments?: string;
  freqHz: number;
  at: string; // the service's own spot time, UTC
}

// The radio mode to use for a spot's mode, or null to leave the radio's mode alone. SSB takes
// the sideband operators use on the band: lower below 10 MHz, upper above; the digital modes
// run on the upper sideband.
export function radioModeFor(spotMode: string, freqHz: number): string | null {
  const m = spotMode.trim().toUpperCase();
  switch (m) {
    case 'CW':
    case 'AM':
    case 'FM':
    case 'USB':
    case 'LSB':
    case 'RTTY':
      return m;
    case 'SSB':
    case 'PHONE':
      return freqHz < 10_000_000 ? 'LSB' : 'USB';
    case 'FT8':
    case 'FT4':
    case 'DATA':
    case 'DIGI':
    case 'PSK31':
    case 'JS8':
      return 'USB';
    default:
      return null;
  }
}

export function spotsOn(spots: readonly POTASpot[], band: string): POTASpot[] {
  return band ? spots.filter((s) => bandOf(s.freqHz) === band) : [...spots];
}

// The service writes its times in UTC without saying so; a time that carries its zone is
// read as written.
export function spotTime(at: string): number | null {
  const t = at.trim();
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(t)) return null;
  const ms = Date.parse(/(Z|[+-]\d{2}:?\d{2})$/i.test(t) ? t : `${t}Z`);
  return Number.isFinite(ms) ? ms : null;
}

// "now", "4 min", "2 h": how long ago a spot (or report) came in; empty when unknown.
export function ageText(atMs: number | null, nowMs: number): string {
  if (atMs === null) return '';
  const min = Math.floor(Math.max(0, nowMs - atMs) / 60_000);
  if (min < 1) return 'now';
  if (min < 60) return `${min} min`;
  return `${Math.floor(min / 60)} h`;
}

// The mode the daemon posts for the radio's mode: either sideband is SSB.
export function spotMode(radioMode: string): string {
  return radioMode === 'USB' || radioMode === 'LSB' ? 'SSB' : radioMode;
}

export interface SelfSpot {
  body: { reference: string; comments: string };
  // What the operator reads before the spot goes out, the way the daemon will post it.
  call: string;
  freqHz: number;
  mode: string;
}

// The self-spot for the radio as it is, or what stops it.
export function selfSpot(
  station: { myCall: string; freqHz: number; mode: string; connected: boolean } | null,
  reference: string,
  comments: string,
): SelfSpot | string {
  const ref = reference.trim().toUpperCase();
  if (!ref) return 'Give the park reference, for example K-0001.';
  if (!/^[A-Z0-9]{1,4}-\d{4,5}$/.test(ref)) return `${ref} is not a park reference; they read like K-0001 or VE-1234.`;
  if (!station) return 'Waiting for the radio’s state…';
  if (!station.myCall.trim()) return 'Set your callsign in Settings first.';
  if (!station.connected || station.freqHz <= 0) return 'No frequency to spot: the radio is not connected.';
  return {
    body: { reference: ref, comments: comments.trim() },
    call: station.myCall.trim().toUpperCase(),
    freqHz: station.freqHz,
    mode: spotMode(station.mode),
  };
}
