// Keeping the trainer's progress on the station, and on this device while the station cannot
// be reached.
//
// This device keeps two things: the newest document it knows the station holds, and its own
// operations that the station has not confirmed yet. What the learner sees is the first with
// the second applied. Saving sends that result with a "rev" one above the station's; when the
// station holds something newer (another device saved meanwhile) it refuses with 409 and its
// own document, which is adopted as the new base, and the operations are applied to it and
// sent again. So a device coming back online sends at once, without reading first. A station without a settings database answers 501: the progress then simply
// stays on this device. A station that cannot be reached is asked again later.
import { apply, applyAll, emptyProgress, normalise, type Op, type Progress } from './progress';

export interface Answer {
  status: number;
  body: unknown;
}

// The station's "/api/trainer"; both reject when the station cannot be reached at all.
export interface ProgressApi {
  get(): Promise<Answer>;
  put(doc: Progress): Promise<Answer>;
}

export interface Saved {
  server: Progress | null;
  pending: Op[];
}

export interface LocalStore {
  load(): Saved | null;
  save(s: Saved): void;
}

// "saved": the station has everything; "offline": it could not be reached; "local": it keeps
// no progress; "login": it wants a login first; "error": it refused for another reason.
export type SyncStatus = 'idle' | 'saving' | 'saved' | 'offline' | 'local' | 'login' | 'error';

// Conflicts in a row before giving up until the next attempt: each one means another device
// saved between this one's read and write, which does not go on for long.
export const MAX_CONFLICTS = 5;
export const RETRY_MS = [2000, 4000, 8000, 15000];
export const SAVE_DELAY_MS = 400;

function progressOf(body: unknown): unknown {
  return body && typeof body === 'object' && 'progress' in body ? (body as { progress: unknown }).progress : undefined;
}

function errorOf(a: Answer): string {
  const b = a.body as { error?: unknown } | null;
  return b && typeof b.error === 'string' ? b.error : `the station answered ${a.status}`;
}

export class ProgressSync {
  private server: Progress | null;
  private pending: Op[];
  private view: Progress;
  private pulled = false;
  private running: Promise<SyncStatus> | null = null;
  private again = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private failures = 0;
  private readonly listeners = new Set<() => void>();
  status: SyncStatus = 'idle';
  message = '';

  constructor(
    private readonly api: ProgressApi,
    private readonly local: LocalStore,
  ) {
    const saved = local.load();
    this.server = saved?.server ? normalise(saved.server) : null;
    this.pending = saved?.pending ?? [];
    this.view = this.compute();
  }

  // The progress as the learner sees it: the station's document with this device's
  // unconfirmed operations on top.
  get doc(): Progress {
    return this.view;
  }

  get unsaved(): number {
    return this.pending.length;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Records an operation: kept on this device at once, sent to the station shortly.
  record(op: Op): void {
    this.pending = [...this.pending, op];
    this.persist();
    this.changed();
    this.schedule(SAVE_DELAY_MS);
  }

  // Brings this device and the station together now; the status it ended in.
  sync(): Promise<SyncStatus> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.clearTimer();
    this.running = (async () => {
      let st: SyncStatus;
      do {
        this.again = false;
        st = await this.once();
      } while (this.again && st === 'saved');
      this.running = null;
      this.afterSync(st);
      return st;
    })();
    return this.running;
  }

  // Stops the retry timer (the page is going away).
  close(): void {
    this.clearTimer();
    this.listeners.clear();
  }

  private async once(): Promise<SyncStatus> {
    if (this.status === 'local') return 'local';
    try {
      // With nothing to send, only the station's newest document is wanted. With something
      // to send, the write itself finds out: a stale base is answered with the newest.
      if (!this.pulled && !this.pending.length) {
        const got = await this.api.get();
        if (got.status !== 200) return this.refused(got);
        const p = progressOf(got.body);
        this.adopt(p === null || p === undefined ? null : normalise(p));
        this.pulled = true;
      }
      for (let i = 0; i < MAX_CONFLICTS; i++) {
        const base = this.server ?? emptyProgress();
        const sent = applyAll(base, this.pending);
        if (sent === base) {
          // Everything this device did is already in the station's document.
          this.pending = [];
          this.persist();
          return this.set('saved');
        }
        const doc: Progress = { ...sent, rev: base.rev + 1 };
        this.set('saving');
        const res = await this.api.put(doc);
        if (res.status === 200) {
          this.server = doc;
          this.pulled = true;
          // Operations recorded while the request was out are still to be sent.
          this.pending = this.pending.filter((op) => !doc.applied.includes(op.id));
          this.persist();
          this.changed();
          return this.pending.length ? this.set('saving') : this.set('saved');
        }
        if (res.status === 409) {
          // Another device saved first: its document becomes the base.
          this.adopt(normalise(progressOf(res.body)));
          this.pulled = true;
          continue;
        }
        return this.refused(res);
      }
      return this.set('error', 'other devices kept saving at the same time');
    } catch {
      return this.set('offline');
    }
  }

  private refused(a: Answer): SyncStatus {
    if (a.status === 501) return this.set('local', errorOf(a));
    if (a.status === 401) return this.set('login');
    return this.set('error', errorOf(a));
  }

  private adopt(doc: Progress | null): void {
    this.server = doc;
    this.persist();
    this.changed();
  }

  private afterSync(st: SyncStatus): void {
    if (st === 'saved') {
      this.failures = 0;
      if (this.pending.length) this.schedule(SAVE_DELAY_MS);
      return;
    }
    if (st === 'saving') {
      this.schedule(0);
      return;
    }
    if (st === 'local') return;
    // Unreachable, not logged in, or refused: ask again later, less often each time.
    this.schedule(RETRY_MS[Math.min(this.failures, RETRY_MS.length - 1)]!);
    this.failures++;
  }

  private schedule(ms: number): void {
    if (this.status === 'local') return;
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.sync();
    }, ms);
  }

  private clearTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private set(st: SyncStatus, message = ''): SyncStatus {
    this.status = st;
    this.message = message;
    this.changed();
    return st;
  }

  private compute(): Progress {
    return applyAll(this.server ?? emptyProgress(), this.pending);
  }

  private changed(): void {
    this.view = this.compute();
    for (const fn of [...this.listeners]) fn();
  }

  private persist(): void {
    try {
      this.local.save({ server: this.server, pending: this.pending });
    } catch {
      // Storage full or switched off: the progress lives on in this page and goes to the
      // station when it can.
    }
  }
}

// This browser's storage for the trainer.
export function browserStore(key = 'quillmoor.trainer'): LocalStore {
  return {
    load() {
      try {
        const text = localStorage.getItem(key);
        if (!text) return null;
        const v = JSON.parse(text) as Partial<Saved>;
        return { server: v.server ?? null, pending: Array.isArray(v.pending) ? v.pending : [] };
      } catch {
        return null;
      }
    },
    save(s) {
      localStorage.setItem(key, JSON.stringify(s));
    },
  };
}

// The station's "/api/trainer" through fetch. Every answer is handed back with its status;
// only a station that cannot be reached rejects.
export function httpApi(path = '/api/trainer'): ProgressApi {
  const call = async (init: RequestInit): Promise<Answer> => {
    const res = await fetch(path, {
      credentials: 'same-origin',
      cache: 'no-store',
      ...init,
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    });
    const text = await res.text();
    let body: unknown = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = { error: text.trim().split('\n')[0] ?? '' };
    }
    return { status: res.status, body };
  };
  return {
    get: () => call({ method: 'GET' }),
    put: (doc) => call({ method: 'PUT', body: JSON.stringify(doc) }),
  };
}

export { apply };
