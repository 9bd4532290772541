// Tuning as the operator feels it: the display follows the wheel at once, while the radio
// gets at most one frequency command per `sendGapMs` (always the newest). The number shown
// is the one asked for until the radio reports it, or until `settleMs` has passed without
// that (a refused tune then falls back to what the radio says).
import { computed, signal } from '@preact/signals';
import { send, snapshot } from './store';

export const sendGapMs = 60;
export const settleMs = 1500;

export const pendingFreq = signal<number | null>(null);
export const shownFreq = computed(() => pendingFreq.value ?? snapshot.value?.freqHz ?? 0);

let lastSent = 0;
let queued: number | null = null;
let sendTimer: ReturnType<typeof setTimeout> | null = null;
let settleTimer: ReturnType<typeof setTimeout> | null = null;

function flush(): void {
  sendTimer = null;
  if (queued === null) return;
  const hz = queued;
  queued = null;
  lastSent = Date.now();
  if (!send('setFreq', { hz })) pendingFreq.value = null;
}

export function tuneTo(hz: number): void {
  hz = Math.round(hz);
  if (!Number.isSafeInteger(hz) || hz < 1) return;
  pendingFreq.value = hz;
  queued = hz;
  if (settleTimer !== null) clearTimeout(settleTimer);
  settleTimer = setTimeout(() => {
    settleTimer = null;
    pendingFreq.value = null;
  }, settleMs);
  if (sendTimer !== null) return;
  const wait = Math.max(0, lastSent + sendGapMs - Date.now());
  if (wait === 0) flush();
  else sendTimer = setTimeout(flush, wait);
}

export function tuneBy(deltaHz: number): void {
  tuneTo(shownFreq.value + deltaHz);
}

// The radio reported a frequency: once it is the one asked for, the radio's word stands.
snapshot.subscribe((s) => {
  if (s && pendingFreq.value !== null && s.freqHz === pendingFreq.value) {
    pendingFreq.value = null;
    if (settleTimer !== null) clearTimeout(settleTimer);
    settleTimer = null;
  }
});
