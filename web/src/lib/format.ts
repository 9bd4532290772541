// How the station's numbers are written for people.

// A radio frequency in Hz as MHz with a dot between the MHz, kHz and Hz groups:
// 14074000 -> "14.074.000". Zero (not yet read from the radio) gives dashes.
export function formatFreq(hz: number): string {
  if (!Number.isFinite(hz) || hz <= 0) return '--.---.---';
  const whole = Math.round(hz);
  const mhz = Math.floor(whole / 1_000_000);
  const khz = Math.floor(whole / 1000) % 1000;
  const rest = whole % 1000;
  return `${mhz}.${String(khz).padStart(3, '0')}.${String(rest).padStart(3, '0')}`;
}

// What an operator types into the frequency field, in Hz; null when it is not a frequency.
// A number with a decimal point below 1000 is MHz ("14.074", "7,1"); a whole number below
// 100000 is kHz ("14074", "7100"); anything larger is Hz. A unit may follow: "14074 khz",
// "14.074MHz", "14074000 Hz".
export function parseFreqInput(text: string): number | null {
  const m = /^\s*(\d+(?:[.,]\d*)?|[.,]\d+)\s*(mhz|khz|hz|m|k)?\s*$/i.exec(text);
  if (!m) return null;
  const num = Number(m[1]!.replace(',', '.'));
  if (!Number.isFinite(num)) return null;
  const unit = m[2]?.toLowerCase();
  let hz: number;
  if (unit === 'mhz' || unit === 'm') hz = num * 1e6;
  else if (unit === 'khz' || unit === 'k') hz = num * 1e3;
  else if (unit === 'hz') hz = num;
  else if (/[.,]/.test(m[1]!) && num < 1000) hz = num * 1e6;
  else if (num < 100_000) hz = num * 1e3;
  else hz = num;
  hz = Math.round(hz);
  return hz >= 1 && hz <= 100e9 ? hz : null;
}

// The tuning step that suits a mode: the step a click on the scope snaps to.
export function modeStep(mode: string): number {
  switch (mode.toUpperCase()) {
    case 'CW':
    case 'CW-R':
    case 'RTTY':
    case 'RTTY-R':
      return 10;
    case 'AM':
      return 1000;
    case 'FM':
      return 5000;
    default:
      return 100;
  }
}

export function snap(hz: number, step: number): number {
  return Math.round(hz / step) * step;
}

// A signed offset in Hz: "+120 Hz", "-1.25 kHz", "0 Hz".
export function formatOffset(hz: number): string {
  const sign = hz > 0 ? '+' : hz < 0 ? '−' : '';
  const a = Math.abs(hz);
  return a >= 1000 ? `${sign}${(a / 1000).toFixed(2)} kHz` : `${sign}${a} Hz`;
}

// An attenuator setting in the radio's byte form (two BCD digits of dB: 0x20 is 20 dB) as dB.
export function attenuatorDB(byteForm: number): number {
  return ((byteForm >> 4) & 0x0f) * 10 + (byteForm & 0x0f);
}

// A scope span's half-width as the full width people read: 25000 -> "±25 kHz".
export function formatSpan(halfHz: number): string {
  return halfHz >= 1000 ? `±${halfHz / 1000} kHz` : `±${halfHz} Hz`;
}

// How long ago an RFC 3339 time was, briefly: "now", "40 s", "3 min", "2 h".
export function ago(iso: string, now = Date.now()): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return '';
  const s = Math.max(0, Math.round((now - t) / 1000));
  if (s < 5) return 'now';
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h`;
}
