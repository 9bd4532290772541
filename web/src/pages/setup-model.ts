// The setup wizard's form model, apart from its screens: what a sweep or scan result fills in,
// what the operator must still enter before a test or save makes sense, and the record that is
// saved (always the whole stored record, with every secret the operator did not retype left as
// the marker the daemon answered, so the stored value stays).
import { SECRET_FIELDS, SECRET_MARKER, type FoundRadio, type RadioConfig, type SweepResult } from './setup-api';

export type Transport = 'serial' | 'lan' | 'mock';

export const BAUDS = [115200, 57600, 38400, 19200, 9600, 4800];
export const AUDIO_RATES = [8000, 16000, 24000, 48000];
export const MODELS = [
  'IC-7300 MK2', 'IC-7300', 'IC-705', 'IC-905', 'IC-9700', 'IC-7610', 'IC-7100', 'IC-7000', 'IC-7200',
  'IC-7410', 'IC-7600', 'IC-7700', 'IC-7800', 'IC-9100', 'IC-718', 'IC-703', 'IC-706', 'IC-706MKII',
  'IC-706MKIIG',
];

export function emptyConfig(): RadioConfig {
  return {
    transport: '',
    serialPort: '',
    baud: 115200,
    lanHost: '',
    lanUser: '',
    lanPass: '',
    civAddr: 0,
    audioRate: 16000,
    audioInDevice: '',
    audioOutDevice: '',
    catProtocol: '',
    model: 'IC-7300 MK2',
    myCall: '',
    myGrid: '',
    txAudio: false,
    allowTx: false,
  };
}

// A stored secret that the form still carries as the marker.
export function secretIsStored(value: unknown): boolean {
  return value === SECRET_MARKER;
}

// The record for a save or a test: the stored record with the operator's edits laid over it.
// Nothing is dropped, secrets not retyped stay as the marker.
export function recordToSave(stored: RadioConfig, edits: Partial<RadioConfig>): RadioConfig {
  const out: RadioConfig = { ...stored, ...edits };
  for (const f of SECRET_FIELDS) {
    // An edit that left a secret blank after it was shown as stored means "not retyped".
    if (f in edits && edits[f] === '' && secretIsStored(stored[f])) out[f] = SECRET_MARKER;
  }
  return out;
}

// Fills in what a serial sweep found on one port.
export function fromSweep(c: RadioConfig, r: SweepResult): RadioConfig {
  return {
    ...c,
    transport: 'serial',
    serialPort: r.port,
    baud: r.baud,
    catProtocol: r.protocol ? r.protocol : 'civ',
    civAddr: r.civAddr ?? 0,
    model: r.model || c.model,
  };
}

// Fills in a radio found on the network.
export function fromScan(c: RadioConfig, r: FoundRadio): RadioConfig {
  return { ...c, transport: 'lan', lanHost: r.host };
}

// The daemon keeps a stored network password only for the radio address and user it was
// entered for, so it is never sent to another address on a form's say-so.
export function lanPassKept(c: RadioConfig, stored: RadioConfig | null): boolean {
  return secretIsStored(c.lanPass) && !!stored && c.lanHost === stored.lanHost && c.lanUser === stored.lanUser;
}

// What is still missing for the chosen connection, in the operator's words; empty when the
// record can be tested and saved. The daemon checks again and its answer is shown as it comes.
export function missing(c: RadioConfig, stored: RadioConfig | null = null): string {
  switch (c.transport) {
    case 'serial':
      if (!c.serialPort) return 'choose the serial port the radio is on';
      if (!(c.baud > 0)) return 'choose a baud rate';
      return '';
    case 'lan':
      if (!c.lanHost.trim()) return "enter the radio's IP address";
      if (!c.lanUser.trim() || !c.lanPass) return 'enter the user ID and password set on the radio';
      if (secretIsStored(c.lanPass) && stored && !lanPassKept(c, stored)) {
        return 'enter the password again: the stored one is kept only for the same radio and user';
      }
      return '';
    case 'mock':
      return '';
    default:
      return 'choose how the radio is connected';
  }
}

// "94" or "0x94" as a CI-V address; empty means the radio's default. Gives null for nonsense.
export function parseCIVAddr(text: string): number | null {
  const t = text.trim().replace(/^0x/i, '');
  if (t === '') return 0;
  if (!/^[0-9a-f]{1,2}$/i.test(t)) return null;
  return parseInt(t, 16);
}

export function formatCIVAddr(n: number): string {
  return n ? n.toString(16).toUpperCase().padStart(2, '0') : '';
}
