import { describe, expect, it } from 'vitest';
import { SECRET_MARKER, type RadioConfig } from './setup-api';
import { emptyConfig, fromScan, fromSweep, missing, parseCIVAddr, recordToSave } from './setup-model';

function stored(): RadioConfig {
  return {
    ...emptyConfig(),
    transport: 'lan',
    lanHost: '192.168.1.40',
    lanUser: 'op',
    lanPass: SECRET_MARKER,
    qrzPass: SECRET_MARKER,
    eqslPass: '',
    lotwLocation: 'Home',
    rbn: true,
  };
}

describe('the record the wizard saves', () => {
  it('is the whole stored record with the edits over it, secrets not retyped left as the marker', () => {
    const out = recordToSave(stored(), { transport: 'mock', myCall: 'G4XYZ' });
    expect(out.transport).toBe('mock');
    expect(out.myCall).toBe('G4XYZ');
    // Fields the wizard never shows go back unchanged, so a save loses nothing.
    expect(out.lotwLocation).toBe('Home');
    expect(out.rbn).toBe(true);
    expect(out.lanPass).toBe(SECRET_MARKER);
    expect(out.qrzPass).toBe(SECRET_MARKER);
    expect(out.eqslPass).toBe('');
  });

  it.each([
    { name: 'a retyped password replaces the stored one', edit: 'n3wpass', want: 'n3wpass' },
    { name: 'a password field left blank keeps the stored one', edit: '', want: SECRET_MARKER },
  ])('$name', ({ edit, want }) => {
    expect(recordToSave(stored(), { lanPass: edit }).lanPass).toBe(want);
  });

  it('sends a blank secret as blank when nothing was stored', () => {
    expect(recordToSave({ ...stored(), lanPass: '' }, { lanPass: '' }).lanPass).toBe('');
  });
});

describe('what discovery fills in', () => {
  it('takes port, speed, protocol, address and model from a serial sweep', () => {
    const civ = fromSweep(emptyConfig(), { port: '/dev/ttyUSB0', baud: 19200, protocol: '', civAddr: 0x94, model: 'IC-7300' });
    expect(civ).toMatchObject({ transport: 'serial', serialPort: '/dev/ttyUSB0', baud: 19200, catProtocol: 'civ', civAddr: 0x94, model: 'IC-7300' });
    const cat = fromSweep(emptyConfig(), { port: '/dev/ttyACM0', baud: 38400, protocol: 'yaesu', model: 'Yaesu FT-991A' });
    expect(cat).toMatchObject({ catProtocol: 'yaesu', civAddr: 0, model: 'Yaesu FT-991A' });
  });

  it('takes the host from a network scan and keeps the credentials', () => {
    const c = fromScan({ ...emptyConfig(), lanUser: 'op', lanPass: 'pw' }, { host: '10.0.0.7', rtt: '3ms' });
    expect(c).toMatchObject({ transport: 'lan', lanHost: '10.0.0.7', lanUser: 'op', lanPass: 'pw' });
  });
});

describe('form checks', () => {
  it.each([
    { c: { transport: '' }, want: /how the radio is connected/ },
    { c: { transport: 'serial' }, want: /serial port/ },
    { c: { transport: 'serial', serialPort: '/dev/ttyUSB0', baud: 0 }, want: /baud/ },
    { c: { transport: 'serial', serialPort: '/dev/ttyUSB0' }, want: /^$/ },
    { c: { transport: 'lan', lanHost: ' ' }, want: /IP address/ },
    { c: { transport: 'lan', lanHost: '10.0.0.7', lanUser: 'op' }, want: /password/ },
    { c: { transport: 'lan', lanHost: '10.0.0.7', lanUser: 'op', lanPass: SECRET_MARKER }, want: /^$/ },
    { c: { transport: 'mock' }, want: /^$/ },
  ])('$c.transport: $want', ({ c, want }) => {
    expect(missing({ ...emptyConfig(), ...c })).toMatch(want);
  });

  it.each([
    { name: 'same radio and user', edit: {}, want: /^$/ },
    { name: 'another address', edit: { lanHost: '192.168.1.41' }, want: /password again/ },
    { name: 'another user', edit: { lanUser: 'guest' }, want: /password again/ },
    { name: 'another address, password retyped', edit: { lanHost: '192.168.1.41', lanPass: 'pw' }, want: /^$/ },
  ])('a stored network password is kept for the $name', ({ edit, want }) => {
    expect(missing({ ...stored(), ...edit }, stored())).toMatch(want);
  });

  it.each([
    ['94', 0x94],
    ['0xb6', 0xb6],
    ['', 0],
    ['1FF', null],
    ['zz', null],
  ] as const)('CI-V address %j is %j', (text, want) => {
    expect(parseCIVAddr(text)).toBe(want);
  });
});
