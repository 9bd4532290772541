import { describe, expect, it } from 'vitest';
import { ApiError } from '../lib/api';
import { cleanCall, fillFromCallbook, lookupFailure, type CallbookInfo } from './callbook';
import { emptyForm } from './logbook-model';

const info: CallbookInfo = { call: 'W1AW', name: 'Hiram Maxim', state: 'ct', country: 'United States', grid: 'fn31pr' };

describe('callbook answers in the contact form', () => {
  it('fills the empty fields', () => {
    const f = fillFromCallbook({ ...emptyForm(), call: 'W1AW' }, info);
    expect(f).toMatchObject({ call: 'W1AW', name: 'Hiram Maxim', qth: 'United States', grid: 'FN31PR', state: 'CT' });
  });

  it('keeps what the operator typed', () => {
    const f = fillFromCallbook({ ...emptyForm(), call: 'W1AW', name: 'Bob', grid: 'FN42' }, info);
    expect(f.name).toBe('Bob');
    expect(f.grid).toBe('FN42');
    expect(f.state).toBe('CT');
  });

  it('leaves a field empty when the callbook has nothing', () => {
    const f = fillFromCallbook(emptyForm(), { ...info, grid: '', state: '  ' });
    expect(f.grid).toBe('');
    expect(f.state).toBe('');
  });
});

describe('callbook failures', () => {
  it.each([
    [new ApiError(404, 'qrz: K9ZZZ is not in the callbook'), 'unknown', 'K9ZZZ is not in the callbook.'],
    [
      new ApiError(501, 'QRZ lookups need your QRZ username and password, under Logbook services in Settings'),
      'setup',
      /not set up: QRZ lookups need your QRZ username and password/,
    ],
    [new ApiError(502, 'qrz: Get failed: timeout'), 'service', /callbook service failed \(qrz: Get failed: timeout\); try again later/],
    [new ApiError(0, 'the daemon is not answering'), 'offline', /not answering/],
    [new ApiError(400, 'which callsign?'), 'input', /Type a callsign/],
  ])('%s reads as %s', (err, kind, text) => {
    const f = lookupFailure('K9ZZZ', err);
    expect(f.kind).toBe(kind);
    expect(f.text).toMatch(text);
  });

  it('tells an unknown call apart from a failing service', () => {
    expect(lookupFailure('K9ZZZ', new ApiError(404, 'x')).kind).not.toBe(lookupFailure('K9ZZZ', new ApiError(502, 'x')).kind);
  });
});

describe('calls worth asking about', () => {
  it.each([
    [' w1aw ', 'W1AW'],
    ['VE3/W1AW/P', 'VE3/W1AW/P'],
    ['', null],
    ['W1 AW', null],
    ['HELLO', null],
    ['12345', null],
    ['W1AW&x=1', null],
  ])('%j gives %j', (text, want) => {
    expect(cleanCall(text)).toBe(want);
  });
});
