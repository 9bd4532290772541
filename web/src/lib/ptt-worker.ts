// The transmit keepalive clock. It runs in a dedicated worker because browsers slow the timers of
// a background tab to once a second or less, which would let the daemon's 300 ms keepalive lapse
// and drop the transmitter mid-sentence; a worker's timers keep their pace.

export const KEEPALIVE_MS = 120;

export type TickerCommand = { type: 'start'; intervalMs?: number } | { type: 'stop' };

interface TickerScope {
  postMessage(msg: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

// Answers 'start' with a 'tick' at once and then every interval until 'stop'. A second 'start'
// restarts the clock rather than adding a second one.
export function makeTicker(scope: TickerScope): (cmd: TickerCommand) => void {
  let id: unknown = null;
  const stop = () => {
    if (id !== null) scope.clearInterval(id);
    id = null;
  };
  return (cmd) => {
    if (cmd.type === 'start') {
      stop();
      scope.postMessage('tick');
      id = scope.setInterval(() => scope.postMessage('tick'), cmd.intervalMs ?? KEEPALIVE_MS);
    } else {
      stop();
    }
  };
}

// Inside a worker, wire the ticker to its messages. (Imported by tests too, where this is skipped.)
declare const WorkerGlobalScope: unknown;
if (typeof WorkerGlobalScope !== 'undefined' && typeof self !== 'undefined') {
  const scope = self as unknown as TickerScope & { onmessage: ((e: MessageEvent<TickerCommand>) => void) | null };
  const handle = makeTicker({
    postMessage: (m) => scope.postMessage(m),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
  });
  scope.onmessage = (e) => handle(e.data);
}
