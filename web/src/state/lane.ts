// The FT8 transmit lane as the waterfall shows it. The FT8 panel arms `lanePick`; the next
// click on the waterfall then sets the lane instead of tuning. Kept apart from the FT8 panel
// so the waterfall need not load the panel's code to draw the lane.
import { signal } from '@preact/signals';
import type { State } from '../lib/types';

export const lanePick = signal(false);

// The transmit lane: 0 (none), or 200 to 2900 Hz, as the daemon keeps it.
export const laneMinHz = 200;
export const laneMaxHz = 2900;

// Where this station transmits, in audio Hz: the running exchange's offset, else the lane;
// 0 when neither is set.
export function txAudioHz(txHz: number | undefined, laneHz: number | undefined): number {
  if (txHz && txHz > 0) return txHz;
  return laneHz && laneHz > 0 ? laneHz : 0;
}

// The radio frequency where this station transmits FT8 (the dial plus the audio offset, upper
// sideband); null while FT8 is not monitored or no offset is set.
export function laneRadioHz(s: State): number | null {
  if (!s.ft8On) return null;
  const audio = txAudioHz(s.ft8TxHz, s.ft8TxLaneHz);
  return audio > 0 ? s.freqHz + audio : null;
}

// The lane for a radio frequency clicked on the waterfall: the audio offset above the dial in
// whole 10 Hz, or null when the click lies outside the lane's range.
export function laneAtRadioHz(clickHz: number, dialHz: number): number | null {
  const audio = Math.round((clickHz - dialHz) / 10) * 10;
  return audio >= laneMinHz && audio <= laneMaxHz ? audio : null;
}
