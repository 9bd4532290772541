// Push-to-talk logic, apart from its buttons so it can be tested on its own.
//
// Keying is always the operator's act and unkeying is the safe default: the key goes off when
// the button or space bar is released (hold mode), when the page loses focus in hold mode, when
// the page goes away, when the live channel drops, and when the daemon does not confirm the key
// or takes it back (maximum time, another reason). Nothing here ever keys again on its own.
// While keyed, a keepalive goes out on every tick of a worker clock; the daemon drops the key if
// they stop. Microphone audio flows only while the snapshot shows this browser as the holder.

import { signal, computed } from '@preact/signals';

export interface PttOperator {
  id: string;
  name: string;
  tx: boolean;
}

// The parts of the station snapshot that push-to-talk reads.
export interface PttSnapshot {
  allowTx: boolean;
  connected: boolean;
  transmitting?: boolean;
  txKeyed?: boolean;
  operators?: PttOperator[] | null;
  audio?: { tx?: boolean; rate?: number } | null;
}

export interface PttTicker {
  start(): void;
  stop(): void;
}

export interface PttCapture {
  ensure(rate: number): Promise<void>;
  setSending(on: boolean): void;
}

export interface PttDeps {
  // Send "ptt" (on or off) and "pttKeepalive" over the live channel; false when it is not open.
  sendPtt(on: boolean): boolean;
  sendKeepalive(): boolean;
  // Builds the keepalive clock; `tick` is called on each of its ticks.
  makeTicker(tick: () => void): PttTicker;
  now(): number;
  capture?: PttCapture | null;
}

export type PttMode = 'hold' | 'toggle';

// How long the daemon has to show this browser as the holder after a key request.
export const CONFIRM_MS = 1500;
// Snapshots this soon after a key request may still describe the over before it.
export const SETTLE_MS = 500;

export class PttController {
  readonly mode = signal<PttMode>('hold');
  readonly wanted = signal(false); // this browser asked for the key and has not let go
  readonly holding = signal(false); // the snapshot shows this browser holding the transmitter
  readonly onAirSince = signal<number | null>(null);
  readonly message = signal('');
  readonly blockedReason = computed(() => this.reasonBlocked());

  private readonly deps: PttDeps;
  private readonly ticker: PttTicker;
  private snap: PttSnapshot | null = null;
  private myId = '';
  private channelOpen = false;
  private keyedAt = 0;
  private confirmed = false;
  private lastStrayOff = -Infinity;
  private releasedAt = -Infinity;
  private readonly snapSig = signal(0); // bumped on every snapshot so `blockedReason` follows

  constructor(deps: PttDeps) {
    this.deps = deps;
    this.ticker = deps.makeTicker(() => this.tick());
  }

  // Someone else (by name) holds the transmitter, or empty.
  otherHolder(): string {
    this.snapSig.value; // so a component reading this follows the snapshots
    const ops = this.snap?.operators ?? [];
    const other = ops.find((o) => o.tx && o.id !== this.myId);
    return other ? other.name || 'another operator' : '';
  }

  private reasonBlocked(): string {
    this.snapSig.value; // dependency
    const s = this.snap;
    if (!this.channelOpen || !s) return 'not connected to the station';
    if (!s.allowTx) return 'transmit is disabled; start the daemon with -allow-tx to enable it';
    if (!s.connected) return 'the radio is not connected';
    const other = this.otherHolder();
    if (other) return `${other} is transmitting`;
    // A keyed radio that no listed operator holds is someone else's transmission, unless it is
    // the tail of this browser's own, just let go (a quick second press must not be refused).
    if (s.txKeyed && !this.wanted.value && !this.holding.value && !this.justReleased()) {
      return 'the station is transmitting';
    }
    return '';
  }

  private justReleased(): boolean {
    return this.deps.now() - this.releasedAt < CONFIRM_MS;
  }

  // --- inputs from the live channel ---

  setChannel(open: boolean, myId = this.myId): void {
    this.myId = myId;
    if (this.channelOpen && !open) {
      // The daemon releases the key of a connection that ends; stop here without sending.
      if (this.wanted.peek()) this.stop('the link to the station dropped; transmit released');
      this.holding.value = false;
      this.onAirSince.value = null;
    }
    this.channelOpen = open;
    this.snapSig.value = this.snapSig.peek() + 1;
  }

  onSnapshot(s: PttSnapshot): void {
    this.snap = s;
    // The operator list names the holder only for browsers that gave a name, and is refreshed
    // about once a second; the keyed flag follows at once. So this browser holds the
    // transmitter when the radio is keyed and either the list says so, or this browser asked
    // for the key and the list names no one else.
    const ops = s.operators ?? [];
    const listedMe = !!this.myId && ops.some((o) => o.id === this.myId && o.tx);
    const listedOther = ops.some((o) => o.id !== this.myId && o.tx);
    const holding = !!s.txKeyed && (listedMe || (this.wanted.peek() && !listedOther));
    const was = this.holding.peek();
    this.holding.value = holding;
    if (holding && !was) this.onAirSince.value = this.deps.now();
    if (!holding) this.onAirSince.value = null;
    if (holding) this.confirmed = true;
    if (this.wanted.peek()) {
      if (was && !holding && this.deps.now() - this.keyedAt < SETTLE_MS) {
        // Pressed again while the last over was still ending: this is that over's end, not the
        // new key's. Wait for the new one to show.
        this.confirmed = false;
      } else if (was && !holding) {
        // The daemon took the key back (maximum time, a lapse): do not key again by surprise.
        this.stop('the station released the transmitter');
      } else if (!s.allowTx || !s.connected) {
        this.unkey('transmit is no longer possible');
      } else {
        this.deps.capture?.setSending(holding);
      }
    } else if (holding) {
      // Still listed as holder after letting go (a lost message): ask again, now and then.
      const now = this.deps.now();
      if (now - this.lastStrayOff > 500) {
        this.lastStrayOff = now;
        this.deps.sendPtt(false);
      }
    }
    this.snapSig.value = this.snapSig.peek() + 1;
  }

  // --- inputs from the operator ---

  setMode(m: PttMode): void {
    if (m === this.mode.peek()) return;
    if (this.wanted.peek()) this.unkey('');
    this.mode.value = m;
  }

  // Button, touch or space pressed.
  press(): void {
    if (this.mode.peek() === 'hold') this.key();
    else if (this.wanted.peek()) this.unkey('');
    else this.key();
  }

  // Button, touch or space released.
  release(): void {
    if (this.mode.peek() === 'hold' && this.wanted.peek()) this.unkey('');
  }

  // The page lost focus or was hidden: in hold mode nobody is holding the button any more.
  focusLost(): void {
    if (this.mode.peek() === 'hold' && this.wanted.peek()) this.unkey('released: the page lost focus');
  }

  // The page is going away.
  pageClosing(): void {
    if (this.wanted.peek() || this.holding.peek()) this.unkey('');
  }

  key(): void {
    if (this.wanted.peek()) return;
    const why = this.reasonBlocked();
    if (why) {
      this.message.value = why;
      return;
    }
    if (!this.deps.sendPtt(true)) {
      this.message.value = 'not connected to the station';
      return;
    }
    this.message.value = '';
    this.wanted.value = true;
    this.confirmed = false;
    this.keyedAt = this.deps.now();
    this.ticker.start();
    const s = this.snap;
    const cap = this.deps.capture;
    if (cap && s?.audio?.tx && s.audio.rate) {
      cap.setSending(this.holding.peek());
      cap.ensure(s.audio.rate).then(
        () => cap.setSending(this.wanted.peek() && this.holding.peek()),
        (err: unknown) => {
          this.message.value = `no microphone: ${err instanceof Error ? err.message : String(err)}`;
        },
      );
    }
  }

  unkey(message: string): void {
    if (this.wanted.peek() || this.holding.peek()) {
      this.deps.sendPtt(false);
      this.releasedAt = this.deps.now();
    }
    this.stop(message);
  }

  private stop(message: string): void {
    this.ticker.stop();
    this.deps.capture?.setSending(false);
    this.wanted.value = false;
    if (message) this.message.value = message;
  }

  private tick(): void {
    if (!this.wanted.peek()) {
      this.ticker.stop();
      return;
    }
    if (!this.confirmed && this.deps.now() - this.keyedAt > CONFIRM_MS) {
      this.unkey('the transmitter did not key');
      return;
    }
    if (!this.deps.sendKeepalive()) this.stop('the link to the station dropped; transmit released');
  }
}

// Elapsed time on the air as m:ss.
export function formatElapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
