// The radio-setup calls of the daemon's API, typed.
import { request } from '../lib/api';

// The daemon answers each stored secret with this marker instead of its value; sending the
// marker back keeps the stored value, so a form can be saved whole without knowing any secret.
export const SECRET_MARKER = '__ofzqyuuvz_ffqwlqbhf__';

export const SECRET_FIELDS = ['lanPass', 'qrzPass', 'qrzApiKey', 'eqslPass', 'lotwPass', 'lotwCertPass'] as const;

// The stored radio configuration. Keys this form does not know travel through unchanged, since
// a save replaces the whole record.
export interface RadioConfig {
  transport: string; // "serial", "lan" or "mock"
  serialPort: string;
  baud: number;
  lanHost: string;
  lanUser: string;
  lanPass: string;
  civAddr: number;
  audioRate: number;
  audioInDevice: string;
  audioOutDevice: string;
  catProtocol: string; // "", "civ", "kenwood" or "yaesu"
  model: string;
  myCall: string;
  myGrid: string;
  txAudio: boolean;
  allowTx: boolean;
  [key: string]: unknown;
}

export interface PortEntry {
  name: string;
  label: string;
  product?: string;
  likelyRadio: boolean;
}

export interface FoundRadio {
  host: string;
  rtt: string;
}

export interface SweepResult {
  port: string;
  baud: number;
  protocol: string; // empty for CI-V, else the CAT dialect
  civAddr?: number;
  model: string;
  freqHz?: number;
}

export interface TestResult {
  ok: boolean;
  transport: string;
  model?: string;
  civAddr?: number;
  error?: string;
}

export interface ProfileSummary {
  transport: string;
  serialPort?: string;
  lanHost?: string;
  model?: string;
}

export interface AudioDevice {
  name: string;
  input: boolean;
}

export const getConfig = (): Promise<RadioConfig> => request('GET', '/api/config');
export const putConfig = (c: RadioConfig): Promise<RadioConfig> => request('PUT', '/api/config', { json: c });
export const getPorts = (): Promise<PortEntry[]> => request('GET', '/api/ports');
export const scanNetwork = (cidr: string, signal?: AbortSignal): Promise<FoundRadio[]> =>
  request('POST', '/api/scan', signal ? { json: { cidr }, signal } : { json: { cidr } });
export const sweepSerial = (signal?: AbortSignal): Promise<{ found: SweepResult[] | null }> =>
  request('POST', '/api/probe', signal ? { json: {}, signal } : { json: {} });
export const testConfig = (c: RadioConfig): Promise<TestResult> => request('POST', '/api/test', { json: c });
export const getProfiles = (): Promise<{ profiles: Record<string, ProfileSummary> }> =>
  request('GET', '/api/profiles');
export const saveProfile = (name: string, config: RadioConfig): Promise<{ ok: boolean }> =>
  request('POST', '/api/profiles', { json: { action: 'save', name, config } });
export const applyProfile = (name: string): Promise<{ ok: boolean; config: RadioConfig }> =>
  request('POST', '/api/profiles', { json: { action: 'apply', name } });
export const deleteProfile = (name: string): Promise<{ ok: boolean }> =>
  request('POST', '/api/profiles', { json: { action: 'delete', name } });
export const getAudioDevices = (): Promise<{ devices: AudioDevice[]; error?: string }> =>
  request('GET', '/api/audio-devices');

// Length of a profile name as the daemon counts it: bytes of UTF-8.
export function utf8Length(s: string): number {
  return new TextEncoder().encode(s).length;
}
