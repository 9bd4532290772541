import { describe, expect, it } from 'vitest';
import {
  emptyForm,
  formOf,
  importText,
  lotwConfirmation,
  pageOffsets,
  pageText,
  qsoOf,
  searchQuery,
  uploadStatus,
  uploadTooLarge,
  type QSO,
} from './logbook-model';

const stored: QSO = {
  id: 42,
  call: 'W1AW',
  freqHz: 14_074_000,
  mode: 'FT8',
  rstSent: '-10',
  rstRcvd: '-12',
  name: 'Hiram',
  qth: 'Newington',
  notes: 'first FT8',
  startedAt: '2026-12-13T21:05:00Z',
  grid: 'FN31',
  state: 'CT',
  stx: '001',
  srx: '5NN 123',
  place: 'CT',
};

describe('the edit form', () => {
  it('gives back the contact it was filled from', () => {
    const r = qsoOf(formOf(stored), stored.id);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    const { place: _derived, lotwQsl: _a, qrzLog: _b, eqslLog: _c, lotwSent: _d, ...fields } = stored;
    expect(r.qso).toEqual({ ...fields, operator: '' });
  });

  it('writes the frequency as the operator reads it', () => {
    expect(formOf(stored).freqMHz).toBe('14.074');
    expect(formOf({ ...stored, freqHz: 7_030_500 }).freqMHz).toBe('7.0305');
    expect(formOf({ ...stored, freqHz: 0 }).freqMHz).toBe('');
    expect(formOf({ ...stored, startedAt: '0001-01-01T00:00:00Z' })).toMatchObject({ date: '', time: '' });
  });

  it('leaves time, frequency and mode of a new contact to the daemon when empty', () => {
    const r = qsoOf({ ...emptyForm(), call: ' k1abc ' });
    expect(r).toEqual({
      ok: true,
      qso: expect.objectContaining({ call: 'K1ABC', freqHz: 0, mode: '', startedAt: '0001-01-01T00:00:00Z' }),
    });
    expect(r.ok && 'id' in r.qso).toBe(false);
  });

  it.each([
    [{ call: '' }, 'A contact needs a callsign.'],
    [{ call: 'K1 ABC' }, 'A callsign has no spaces.'],
    [{ call: 'K1ABC', date: '14.12.2026', time: '12:00' }, 'Give the date as YYYY-MM-DD.'],
    [{ call: 'K1ABC', date: '2026-12-14', time: '12h' }, 'Give the time as HH:MM, in UTC.'],
    [{ call: 'K1ABC', date: '2026-02-30', time: '12:00' }, 'That date does not exist.'],
    [{ call: 'K1ABC', freqMHz: 'fourteen' }, 'Give the frequency in MHz, for example 14.074.'],
    [{ call: 'K1ABC', freqMHz: '-7' }, 'Give the frequency in MHz, for example 14.074.'],
  ])('refuses %j', (fields, error) => {
    expect(qsoOf({ ...emptyForm(), ...fields })).toEqual({ ok: false, error });
  });

  it('needs the time of an edited contact, as the daemon does', () => {
    expect(qsoOf({ ...formOf(stored), date: '', time: '' }, 42)).toEqual({
      ok: false,
      error: 'An edited contact needs its date and time.',
    });
  });

  it('reads a comma as the decimal point and a date without a time as midnight UTC', () => {
    const r = qsoOf({ ...emptyForm(), call: 'K1ABC', freqMHz: '14,0745', date: '2026-12-14' });
    expect(r.ok && r.qso).toMatchObject({ freqHz: 14_074_500, startedAt: '2026-12-14T00:00:00Z' });
  });
});

describe('upload status of a contact', () => {
  it.each([
    [undefined, 'waiting', 'waiting'],
    ['', 'waiting', 'waiting'],
    ['skip', 'skip', 'not sent'],
    ['20261214', 'sent', 'sent 2026-12-14'],
    ['err: invalid login', 'failed', 'failed'],
  ] as const)('%j reads as %s', (value, kind, text) => {
    expect(uploadStatus('eQSL', value)).toMatchObject({ kind, text });
  });

  it("keeps the service's words of a failure", () => {
    expect(uploadStatus('QRZ Logbook', 'err:invalid api key').title).toBe('QRZ Logbook: invalid api key');
  });

  it.each([
    [undefined, ''],
    ['Y', 'confirmed'],
    ['2026-12-01', 'confirmed 2026-12-01'],
    ['20261201', 'confirmed 2026-12-01'],
    ['2026-12-01 12:00:00', 'confirmed 2026-12-01'],
  ])('LoTW confirmation %j reads %j', (v, want) => {
    expect(lotwConfirmation(v)).toBe(want);
  });
});

describe('search and pages', () => {
  it('asks only for the filters given', () => {
    expect(searchQuery({ q: '  ', band: '', mode: '', limit: 50, offset: 0 })).toBe('limit=50&offset=0');
    expect(searchQuery({ q: 'k1 abc', band: '20m', mode: ' ft8 ', limit: 25, offset: 75 })).toBe(
      'q=k1+abc&band=20m&mode=FT8&limit=25&offset=75',
    );
  });

  it.each([
    [0, 50, 230, { prev: null, next: 50 }],
    [50, 50, 230, { prev: 0, next: 100 }],
    [200, 50, 230, { prev: 150, next: null }],
    [20, 50, 230, { prev: 0, next: 70 }],
    [0, 50, 50, { prev: null, next: null }],
    [0, 50, 0, { prev: null, next: null }],
  ])('offset %i, %i a page, %i in all', (offset, limit, total, want) => {
    expect(pageOffsets(offset, limit, total)).toEqual(want);
  });

  it('says which contacts show', () => {
    expect(pageText(0, 50, 230)).toBe('1–50 of 230');
    expect(pageText(200, 30, 230)).toBe('201–230 of 230');
    expect(pageText(0, 0, 0)).toBe('no contacts');
    expect(pageText(300, 0, 230)).toBe('none past 300 of 230');
  });
});

describe('uploads', () => {
  it('refuses a file above 64 MiB before sending it', () => {
    expect(uploadTooLarge(64 * 1024 * 1024)).toBe('');
    expect(uploadTooLarge(64 * 1024 * 1024 + 1)).toContain('at most 64 MiB');
  });

  it('counts what an import did', () => {
    expect(importText({ imported: 3, skipped: 1, failed: 0 })).toBe('3 imported, 1 already in the log.');
    expect(importText({ imported: 0, skipped: 0, failed: 2 })).toBe('0 imported, 0 already in the log, 2 could not be stored.');
  });
});
