// The logbook page's rules without any UI: the contact as the daemon stores it, the edit
// form's fields and their checks, the search query and its pages, and how each upload status
// reads to an operator.

export interface QSO {
  id: number;
  call: string;
  freqHz: number;
  mode: string;
  rstSent: string;
  rstRcvd: string;
  name: string;
  qth: string;
  notes: string;
  startedAt: string; // RFC 3339 UTC; "0001-01-01T00:00:00Z" when unset
  lotwQsl?: string;
  qrzLog?: string;
  eqslLog?: string;
  operator?: string;
  grid?: string;
  lotwSent?: string;
  stx?: string;
  srx?: string;
  state?: string;
  place?: string; // the list's US state: the contact's own, or the one its call places
}

// The band plan's names, for the search filter.
export const bands = ['160m', '80m', '60m', '40m', '30m', '20m', '17m', '15m', '12m', '10m', '6m', '2m', '70cm'];
export const pageSizes = [25, 50, 100, 200, 500];

export interface Search {
  q: string;
  band: string;
  mode: string;
  limit: number;
  offset: number;
}

export function searchQuery(s: Search): string {
  const p = new URLSearchParams();
  if (s.q.trim()) p.set('q', s.q.trim());
  if (s.band) p.set('band', s.band);
  if (s.mode.trim()) p.set('mode', s.mode.trim().toUpperCase());
  p.set('limit', String(s.limit));
  p.set('offset', String(Math.max(0, s.offset)));
  return p.toString();
}

// "51–100 of 230", or "none" for an empty answer.
export function pageText(offset: number, shown: number, total: number): string {
  if (total === 0 || shown === 0) return total === 0 ? 'no contacts' : `none past ${offset} of ${total}`;
  return `${offset + 1}–${offset + shown} of ${total}`;
}

export function pageOffsets(offset: number, limit: number, total: number): { prev: number | null; next: number | null } {
  return {
    prev: offset > 0 ? Math.max(0, offset - limit) : null,
    next: offset + limit < total ? offset + limit : null,
  };
}

// How one upload status field reads: empty is waiting for the next upload, "skip" is never
// sent, a date is sent that day, "err:" is a failure with the service's words.
export interface StatusLook {
  text: string;
  kind: 'waiting' | 'skip' | 'sent' | 'failed';
  title: string;
}

export function uploadStatus(service: string, v: string | undefined): StatusLook {
  const value = (v ?? '').trim();
  if (value === '') return { text: 'waiting', kind: 'waiting', title: `${service}: not sent yet` };
  if (value === 'skip') return { text: 'not sent', kind: 'skip', title: `${service}: never sent (imported or restored)` };
  if (value.startsWith('err:')) {
    const why = value.slice(4).trim();
    return { text: 'failed', kind: 'failed', title: `${service}: ${why || 'failed'}` };
  }
  if (/^\d{8}$/.test(value)) {
    const d = `${value.slice(0, 4)}-${value.slice(4, 6)}-${value.slice(6)}`;
    return { text: `sent ${d}`, kind: 'sent', title: `${service}: sent on ${d}` };
  }
  return { text: value, kind: 'sent', title: `${service}: ${value}` };
}

// The LoTW confirmation: "Y", or the date LoTW gives.
export function lotwConfirmation(v: string | undefined): string {
  const value = (v ?? '').trim();
  if (!value) return '';
  if (value === 'Y') return 'confirmed';
  const m = /^(\d{4})-?(\d{2})-?(\d{2})/.exec(value);
  return m ? `confirmed ${m[1]}-${m[2]}-${m[3]}` : `confirmed ${value}`;
}

const zeroTime = '0001-01-01T00:00:00Z';

// "2026-12-14 00:38" in UTC; empty for an unset time.
export function formatWhen(iso: string): string {
  if (!iso || iso.startsWith('0001-01-01')) return '';
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return iso;
  return t.toISOString().slice(0, 16).replace('T', ' ');
}

// The edit form: every field as the operator types it.
export interface QSOForm {
  call: string;
  date: string; // YYYY-MM-DD (UTC)
  time: string; // HH:MM (UTC)
  freqMHz: string;
  mode: string;
  rstSent: string;
  rstRcvd: string;
  name: string;
  qth: string;
  grid: string;
  state: string;
  operator: string;
  stx: string;
  srx: string;
  notes: string;
}

export function emptyForm(): QSOForm {
  return {
    call: '',
    date: '',
    time: '',
    freqMHz: '',
    mode: '',
    rstSent: '',
    rstRcvd: '',
    name: '',
    qth: '',
    grid: '',
    state: '',
    operator: '',
    stx: '',
    srx: '',
    notes: '',
  };
}

export function formOf(q: QSO): QSOForm {
  const when = formatWhen(q.startedAt);
  return {
    call: q.call,
    date: when.slice(0, 10),
    time: when.slice(11, 16),
    freqMHz: q.freqHz > 0 ? (q.freqHz / 1e6).toFixed(6).replace(/0{1,3}$/, '') : '',
    mode: q.mode,
    rstSent: q.rstSent,
    rstRcvd: q.rstRcvd,
    name: q.name,
    qth: q.qth,
    grid: q.grid ?? '',
    state: q.state ?? '',
    operator: q.operator ?? '',
    stx: q.stx ?? '',
    srx: q.srx ?? '',
    notes: q.notes,
  };
}

export type FormResult = { ok: true; qso: Omit<QSO, 'id'> & { id?: number } } | { ok: false; error: string };

// The contact a form describes, or what is wrong with it. A new contact may leave the time,
// frequency and mode empty: the daemon then takes now and what the radio is on. An edited one
// keeps its id and needs its time, as the daemon does.
export function qsoOf(f: QSOForm, id?: number): FormResult {
  const call = f.call.trim().toUpperCase();
  if (!call) return { ok: false, error: 'A contact needs a callsign.' };
  if (/\s/.test(call)) return { ok: false, error: 'A callsign has no spaces.' };
  let startedAt = zeroTime;
  const date = f.date.trim();
  const time = f.time.trim();
  if (date || time) {
    if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return { ok: false, error: 'Give the date as YYYY-MM-DD.' };
    if (!/^\d{2}:\d{2}$/.test(time || '00:00')) return { ok: false, error: 'Give the time as HH:MM, in UTC.' };
    const t = new Date(`${date}T${time || '00:00'}:00Z`);
    if (Number.isNaN(t.getTime()) || t.toISOString().slice(0, 10) !== date) {
      return { ok: false, error: 'That date does not exist.' };
    }
    startedAt = t.toISOString().replace('.000Z', 'Z');
  } else if (id !== undefined) {
    return { ok: false, error: 'An edited contact needs its date and time.' };
  }
  let freqHz = 0;
  const fr = f.freqMHz.trim().replace(',', '.');
  if (fr) {
    const mhz = Number(fr);
    if (!Number.isFinite(mhz) || mhz <= 0 || mhz > 300_000) return { ok: false, error: 'Give the frequency in MHz, for example 14.074.' };
    freqHz = Math.round(mhz * 1e6);
  }
  const qso: Omit<QSO, 'id'> & { id?: number } = {
    call,
    freqHz,
    mode: f.mode.trim().toUpperCase(),
    rstSent: f.rstSent.trim(),
    rstRcvd: f.rstRcvd.trim(),
    name: f.name.trim(),
    qth: f.qth.trim(),
    notes: f.notes.trim(),
    startedAt,
    grid: f.grid.trim().toUpperCase(),
    state: f.state.trim().toUpperCase(),
    operator: f.operator.trim().toUpperCase(),
    stx: f.stx.trim(),
    srx: f.srx.trim(),
  };
  if (id !== undefined) qso.id = id;
  return { ok: true, qso };
}

// The largest file the daemon takes for an import or a restore.
export const maxUploadBytes = 64 * 1024 * 1024;

export function uploadTooLarge(size: number): string {
  return size > maxUploadBytes
    ? `That file is ${(size / 1024 / 1024).toFixed(0)} MiB; the daemon takes at most 64 MiB.`
    : '';
}

export interface ImportResult {
  imported: number;
  skipped: number;
  failed: number;
}

export function importText(r: ImportResult): string {
  const parts = [`${r.imported} imported`, `${r.skipped} already in the log`];
  if (r.failed > 0) parts.push(`${r.failed} could not be stored`);
  return parts.join(', ') + '.';
}

export interface PullSummary {
  lotwQsos: number;
  lotwConfirmed: number;
  qrzQsos: number;
  new: number;
  enriched: number;
  merged: number;
  note?: string;
}

export function pullText(p: PullSummary): string {
  const s = `LoTW sent ${p.lotwQsos} (${p.lotwConfirmed} confirmed), QRZ Logbook sent ${p.qrzQsos}: ${p.new} new, ${p.enriched} updated, ${p.merged} duplicates merged.`;
  return p.note ? `${s} ${p.note}` : s;
}
