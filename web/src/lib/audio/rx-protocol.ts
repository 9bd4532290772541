// Messages between the receive player on the page and its audio-thread processor.
import type { JitterStats } from './jitter';

export type RxMessage =
  | { type: 'frame'; samples: Int16Array; rate: number; seq: number }
  | { type: 'clear' };

export type RxStats = { type: 'stats' } & JitterStats;
