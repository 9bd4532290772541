// The callbook as the logbook uses it: a look-up of a call through the daemon, which holds the
// QRZ login, what its answers and failures mean to the operator, and the contact fields an
// answer can fill.
import { ApiError, request } from '../lib/api';
import type { QSOForm } from './logbook-model';

export interface CallbookInfo {
  call: string;
  name: string;
  state: string;
  country: string;
  grid: string;
}

// A call worth asking about: trimmed, upper case, letters, digits and "/" only (anything else
// would only come back as not found).
export function cleanCall(text: string): string | null {
  const call = text.trim().toUpperCase();
  return /^[A-Z0-9/]+$/.test(call) && /[A-Z]/.test(call) && /[0-9]/.test(call) ? call : null;
}

export const lookupCall = (call: string, signal?: AbortSignal): Promise<CallbookInfo> =>
  request('GET', `/api/lookup?call=${encodeURIComponent(call)}`, signal ? { signal } : {});

// What a failed look-up tells the operator. The daemon's 501 already says where the missing
// login goes; a call the callbook does not know is not a fault, while a failing service is
// one worth trying again later.
export interface LookupFailure {
  kind: 'setup' | 'unknown' | 'service' | 'input' | 'offline';
  text: string;
}

export function lookupFailure(call: string, e: unknown): LookupFailure {
  if (!(e instanceof ApiError)) return { kind: 'service', text: e instanceof Error ? e.message : String(e) };
  switch (e.status) {
    case 0:
      return { kind: 'offline', text: 'The daemon is not answering; try again in a moment.' };
    case 400:
      return { kind: 'input', text: 'Type a callsign to look up.' };
    case 404:
      return { kind: 'unknown', text: `${call} is not in the callbook.` };
    case 501:
      return { kind: 'setup', text: `Callbook look-ups are not set up: ${e.message}.` };
    default:
      return { kind: 'service', text: `The callbook service failed (${e.message}); try again later.` };
  }
}

// Fills the form's empty fields from a callbook answer; what the operator typed stays. The
// callbook's country stands as the QTH when none is given.
export function fillFromCallbook(f: QSOForm, info: CallbookInfo): QSOForm {
  const keep = (mine: string, theirs: string) => (mine.trim() ? mine : theirs.trim());
  return {
    ...f,
    name: keep(f.name, info.name),
    qth: keep(f.qth, info.country),
    grid: keep(f.grid, info.grid.trim().toUpperCase()),
    state: keep(f.state, info.state.trim().toUpperCase()),
  };
}
