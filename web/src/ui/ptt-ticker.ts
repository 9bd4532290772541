// The keepalive clock for push-to-talk: a dedicated worker where the browser allows one, since
// a worker keeps its pace in a background tab; plain page timers otherwise.
import { KEEPALIVE_MS, type TickerCommand } from '../lib/ptt-worker';
import type { PttTicker } from './ptt-control';

export function makeWorkerTicker(tick: () => void): PttTicker {
  let worker: Worker | null = null;
  try {
    worker = new Worker(new URL('../lib/ptt-worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = () => tick();
  } catch {
    worker = null;
  }
  if (worker) {
    const w = worker;
    return {
      start: () => w.postMessage({ type: 'start', intervalMs: KEEPALIVE_MS } satisfies TickerCommand),
      stop: () => w.postMessage({ type: 'stop' } satisfies TickerCommand),
    };
  }
  let id: ReturnType<typeof setInterval> | null = null;
  return {
    start: () => {
      if (id !== null) clearInterval(id);
      tick();
      id = setInterval(tick, KEEPALIVE_MS);
    },
    stop: () => {
      if (id !== null) clearInterval(id);
      id = null;
    },
  };
}
