// The live channel: one WebSocket to /api/ws that brings the station snapshot, the preset and
// macro lists, scope sweeps and receive audio, and takes the browser's commands.
//
// It keeps itself open: a socket that has heard nothing for 10 s (checked every 2 s) is
// closed as dead, and a closed socket is opened again after min(5000, 250 * 2^n) ms, n being
// the failed attempts since the last successful open (at most 5).
import { encodeCommand, type CommandType, type Commands } from './commands';
import { decodeFrame, FrameError, type AudioFrame, type SweepFrame } from './frames';
import type { Macro, Preset, State } from './types';

export const silenceLimitMs = 10_000;
export const silenceCheckMs = 2_000;

// The wait before the next attempt after `failures` failed ones.
export function reconnectDelay(failures: number): number {
  return Math.min(5000, 250 * 2 ** Math.min(Math.max(failures, 0), 5));
}

export type LinkStatus = 'connecting' | 'open' | 'closed';

export interface ChannelHandlers {
  status?: (s: LinkStatus) => void;
  state?: (s: State) => void;
  presets?: (p: Preset[]) => void;
  macros?: (m: Macro[]) => void;
  // A command was refused, or a message could not be read.
  error?: (message: string) => void;
  helloAck?: (id: string) => void;
  sweep?: (f: SweepFrame) => void;
  audio?: (f: AudioFrame) => void;
  // The socket closed (or was given up as silent); `retryInMs` is the wait before the next try.
  closed?: (info: { code: number; reason: string; retryInMs: number }) => void;
}

export interface ChannelOptions {
  // Absolute ws: or wss: address, or a path resolved against the page's own address.
  url: string;
  // The operator's display name for "hello"; none for a spectator, who sends nothing.
  name?: () => string;
  WebSocket?: typeof WebSocket;
}

export function channelURL(path: string, base: { protocol: string; host: string } = location): string {
  if (/^wss?:/.test(path)) return path;
  return `${base.protocol === 'https:' ? 'wss:' : 'ws:'}//${base.host}${path}`;
}

export class Channel {
  private ws: WebSocket | null = null;
  private failures = 0;
  private lastHeard = 0;
  private silenceTimer: ReturnType<typeof setInterval> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = true;
  private statusNow: LinkStatus = 'closed';
  private readonly WS: typeof WebSocket;

  constructor(
    private readonly opts: ChannelOptions,
    private readonly on: ChannelHandlers = {},
  ) {
    this.WS = opts.WebSocket ?? WebSocket;
  }

  get status(): LinkStatus {
    return this.statusNow;
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.open();
  }

  // Closes the socket for good: no reconnection.
  stop(): void {
    this.stopped = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.drop();
    this.setStatus('closed');
  }

  // Sends a command when the socket is open. Gives false when it is not (the command is not
  // kept: a tune or a key press from before a reconnection must not happen afterwards);
  // throws CommandError for a command outside its ranges.
  send<K extends CommandType>(type: K, args: Commands[K]): boolean {
    const text = encodeCommand(type, args);
    if (!this.ws || this.statusNow !== 'open') return false;
    this.ws.send(text);
    return true;
  }

  // Sends a binary message (transmit audio) when the socket is open.
  sendBinary(data: ArrayBuffer): boolean {
    if (!this.ws || this.statusNow !== 'open') return false;
    this.ws.send(data);
    return true;
  }

  private setStatus(s: LinkStatus): void {
    if (s === this.statusNow) return;
    this.statusNow = s;
    this.on.status?.(s);
  }

  private open(): void {
    this.retryTimer = null;
    this.setStatus('connecting');
    let ws: WebSocket;
    try {
      ws = new this.WS(this.opts.url);
    } catch {
      this.down(1006, 'could not open the connection');
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      if (ws !== this.ws) return;
      this.failures = 0;
      this.lastHeard = Date.now();
      this.setStatus('open');
      const name = this.opts.name;
      if (name) ws.send(encodeCommand('hello', { name: name() }));
      this.silenceTimer = setInterval(() => this.checkSilence(), silenceCheckMs);
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (ws !== this.ws) return;
      this.lastHeard = Date.now();
      this.receive(ev.data);
    };
    ws.onclose = (ev: CloseEvent) => {
      if (ws === this.ws) this.down(ev.code, ev.reason);
    };
    ws.onerror = () => {
      // A close event follows; it is the one that counts.
    };
  }

  private checkSilence(): void {
    if (this.statusNow === 'open' && Date.now() - this.lastHeard >= silenceLimitMs) {
      this.down(4000, 'nothing heard for 10 s');
    }
  }

  // Forgets the current socket, closing it when it is still open.
  private drop(): void {
    if (this.silenceTimer !== null) clearInterval(this.silenceTimer);
    this.silenceTimer = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
      if (ws.readyState === ws.CONNECTING || ws.readyState === ws.OPEN) {
        try {
          ws.close();
        } catch {
          // Closing a socket that is already going away cannot fail in a way that matters.
        }
      }
    }
  }

  private down(code: number, reason: string): void {
    this.drop();
    this.setStatus('closed');
    if (this.stopped) return;
    const wait = reconnectDelay(this.failures);
    this.failures = Math.min(this.failures + 1, 5);
    this.on.closed?.({ code, reason, retryInMs: wait });
    this.retryTimer = setTimeout(() => this.open(), wait);
  }

  private receive(data: unknown): void {
    if (typeof data === 'string') {
      let msg: { type?: unknown; [k: string]: unknown };
      try {
        msg = JSON.parse(data) as typeof msg;
      } catch {
        this.on.error?.('the daemon sent a message that could not be read');
        return;
      }
      switch (msg.type) {
        case 'state':
          if (msg.state && typeof msg.state === 'object') this.on.state?.(msg.state as State);
          break;
        case 'presets':
          this.on.presets?.(Array.isArray(msg.presets) ? (msg.presets as Preset[]) : []);
          break;
        case 'macros':
          this.on.macros?.(Array.isArray(msg.macros) ? (msg.macros as Macro[]) : []);
          break;
        case 'error':
          this.on.error?.(typeof msg.error === 'string' ? msg.error : 'error');
          break;
        case 'helloAck':
          if (typeof msg.id === 'string') this.on.helloAck?.(msg.id);
          break;
        default:
          // A newer daemon may send more; an older client ignores it.
          break;
      }
      return;
    }
    if (data instanceof ArrayBuffer) {
      try {
        const f = decodeFrame(data);
        if (f.kind === 'sweep') this.on.sweep?.(f);
        else this.on.audio?.(f);
      } catch (e) {
        if (!(e instanceof FrameError)) throw e;
        // A frame that does not add up is skipped; the next one will be whole.
      }
    }
  }
}
