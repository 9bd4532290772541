// The client's one store: signals that components read and that only the live channel and
// the login flow write. A snapshot arriving ten times a second re-renders only the values
// that changed, because each component reads just the signals (or computed parts) it shows.
//
// Scope sweeps and audio blocks do not go through signals: they arrive many times a second
// and feed canvases and audio players directly through listeners.
import { batch, computed, signal } from '@preact/signals';
import { getAuth, getHealth, onUnauthorized } from '../lib/api';
import { Channel, channelURL, type LinkStatus } from '../lib/channel';
import { CommandError, type CommandType, type Commands } from '../lib/commands';
import type { AudioFrame, SweepFrame } from '../lib/frames';
import type { Macro, Preset, State } from '../lib/types';

export const snapshot = signal<State | null>(null);
export const presets = signal<Preset[]>([]);
export const macros = signal<Macro[]>([]);
export const link = signal<LinkStatus>('closed');
// This browser's holder id on the channel (from "helloAck"); empty until it arrives.
export const holderId = signal('');
// Whether /api/health answered the last time it was asked while the channel was down.
export const daemonUp = signal<boolean | null>(null);
// When the channel will try again, as a Date.now() time; 0 when it is not waiting.
export const retryAt = signal(0);

// "checking" until /api/auth has answered; "first" while no password is set and the operator
// has not yet chosen; "login" when a password is needed; "ok" when the page may run.
export type AuthView = 'checking' | 'first' | 'login' | 'ok';
export const auth = signal<AuthView>('checking');
export const passwordSet = signal(false);

export interface Notice {
  id: number;
  text: string;
  at: number;
}
// Errors from the daemon and from this page, newest last; each fades after a while.
export const notices = signal<Notice[]>([]);
let noticeSeq = 0;
const noticeLifeMs = 8000;

export function notify(text: string): void {
  const n = { id: ++noticeSeq, text, at: Date.now() };
  notices.value = [...notices.value.slice(-4), n];
  setTimeout(() => dismiss(n.id), noticeLifeMs);
}

export function dismiss(id: number): void {
  notices.value = notices.value.filter((n) => n.id !== id);
}

// The operator's display name, kept in this browser.
const nameKey = 'quillmoor.operatorName';
export const operatorName = signal(readName());
function readName(): string {
  try {
    return localStorage.getItem(nameKey) ?? '';
  } catch {
    return '';
  }
}
export function setOperatorName(name: string): void {
  operatorName.value = name.trim().slice(0, 24);
  try {
    localStorage.setItem(nameKey, operatorName.value);
  } catch {
    // A browser without storage just forgets the name at the next load.
  }
  send('hello', { name: operatorName.value });
}

const sweepListeners = new Set<(f: SweepFrame) => void>();
const audioListeners = new Set<(f: AudioFrame) => void>();
export function onSweep(fn: (f: SweepFrame) => void): () => void {
  sweepListeners.add(fn);
  return () => sweepListeners.delete(fn);
}
export function onAudio(fn: (f: AudioFrame) => void): () => void {
  audioListeners.add(fn);
  return () => audioListeners.delete(fn);
}

// Parts of the snapshot that many panels read.
export const caps = computed(() => snapshot.value?.caps ?? null);
export const connected = computed(() => link.value === 'open' && !!snapshot.value?.connected);
export const mayTransmit = computed(() => {
  const s = snapshot.value;
  return !!s && s.allowTx && s.connected && link.value === 'open';
});

let channel: Channel | null = null;
let healthTimer: ReturnType<typeof setInterval> | null = null;

// Sends a command on the live channel. A command that cannot go (link down, value out of
// range) becomes a notice instead of vanishing; gives whether it went.
export function send<K extends CommandType>(type: K, args: Commands[K]): boolean {
  if (!channel) return false;
  try {
    if (channel.send(type, args)) return true;
    if (type !== 'pttKeepalive' && type !== 'hello') notify('Not connected to the daemon; nothing was sent.');
    return false;
  } catch (e) {
    if (e instanceof CommandError) {
      notify(e.message);
      return false;
    }
    throw e;
  }
}

export function sendBinary(data: ArrayBuffer): boolean {
  return channel?.sendBinary(data) ?? false;
}

// While the channel is down, asks /api/health every second, so the page can tell a daemon
// that is restarting from a page that lost its login.
function watchHealth(on: boolean): void {
  if (!on) {
    if (healthTimer !== null) clearInterval(healthTimer);
    healthTimer = null;
    return;
  }
  if (healthTimer !== null) return;
  const probe = () => {
    const ctl = new AbortController();
    const t = setTimeout(() => ctl.abort(), 900);
    getHealth(ctl.signal)
      .then(
        () => (daemonUp.value = true),
        () => (daemonUp.value = false),
      )
      .finally(() => clearTimeout(t));
  };
  probe();
  healthTimer = setInterval(probe, 1000);
}

export interface ConnectOptions {
  // The channel's path; a spectator adds its key.
  path?: string;
  // Operators say hello with their name; spectators send nothing.
  operator?: boolean;
}

// Opens the live channel and feeds the store from it.
export function connect(opts: ConnectOptions = {}): Channel {
  channel?.stop();
  const operator = opts.operator ?? true;
  const ch = new Channel(
    {
      url: channelURL(opts.path ?? '/api/ws'),
      ...(operator ? { name: () => operatorName.value } : {}),
    },
    {
      status: (s) => {
        link.value = s;
        if (s === 'open') {
          retryAt.value = 0;
          daemonUp.value = true;
        }
        watchHealth(s !== 'open');
      },
      state: (s) => (snapshot.value = s),
      presets: (p) => (presets.value = p),
      macros: (m) => (macros.value = m),
      error: (e) => notify(e),
      helloAck: (id) => (holderId.value = id),
      sweep: (f) => sweepListeners.forEach((fn) => fn(f)),
      audio: (f) => audioListeners.forEach((fn) => fn(f)),
      closed: ({ retryInMs }) => {
        retryAt.value = Date.now() + retryInMs;
        // A socket refused for a lost login closes like any other: ask whether that is why.
        if (operator) void checkAuth();
      },
    },
  );
  channel = ch;
  ch.start();
  return ch;
}

export function disconnect(): void {
  channel?.stop();
  channel = null;
  watchHealth(false);
  batch(() => {
    link.value = 'closed';
    holderId.value = '';
  });
}

// Asks the daemon whether this browser may go on; sets `auth`. While the daemon does not
// answer, `auth` keeps what it had ("checking" at the start) and the caller asks again.
export async function checkAuth(): Promise<AuthView> {
  let a;
  try {
    a = await getAuth();
  } catch {
    return auth.value;
  }
  passwordSet.value = a.required;
  if (a.required) {
    if (!a.authenticated) disconnect();
    auth.value = a.authenticated ? 'ok' : 'login';
  } else if (auth.value === 'checking') {
    auth.value = firstRunDismissed() ? 'ok' : 'first';
  } else if (auth.value === 'login') {
    auth.value = 'ok';
  }
  return auth.value;
}

const firstRunKey = 'quillmoor.noPassword';
export function firstRunDismissed(): boolean {
  try {
    return localStorage.getItem(firstRunKey) === '1';
  } catch {
    return false;
  }
}
// The operator chose to run without a password on this network.
export function dismissFirstRun(): void {
  try {
    localStorage.setItem(firstRunKey, '1');
  } catch {
    // Asked again at the next load.
  }
  auth.value = 'ok';
}

onUnauthorized(() => {
  disconnect();
  auth.value = 'login';
});
