// What the spectator page decides before and while it watches: whether its key opens the
// station, and when repeated drops of the live channel mean the link was withdrawn.

export type KeyVerdict = 'ok' | 'refused' | 'unreachable';

// A shared key: 40 lower-case hexadecimal characters.
export function wellFormedKey(key: string | null): key is string {
  return !!key && /^[0-9a-f]{40}$/.test(key);
}

type Fetch = (path: string) => Promise<{ status: number; json(): Promise<unknown> }>;

// Asks the daemon whether `key` opens the station. With a password set, the read paths answer
// 401 to a wrong key. Without one everything is open, so the page compares the key with the
// link the daemon shares (readable then, since its settings need no login either).
export async function checkKey(key: string | null, get: Fetch): Promise<KeyVerdict> {
  if (!wellFormedKey(key)) return 'refused';
  try {
    const st = await get(`/api/state?key=${key}`);
    if (st.status === 401) return 'refused';
    if (st.status >= 500 || st.status === 0) return 'unreachable';
    const sp = await get('/api/spectate');
    if (sp.status !== 200) return 'ok'; // the key got us past a login we do not have
    const body = (await sp.json()) as { enabled?: unknown; path?: unknown } | null;
    if (!body || body.enabled !== true || body.path !== `/spectate?key=${key}`) return 'refused';
    return 'ok';
  } catch {
    return 'unreachable';
  }
}

// Counts closes of the live channel; `note` gives true once `limit` closes fall within
// `windowMs`, which is how a withdrawn link looks from outside: each reconnect is turned away.
export class CloseCounter {
  private times: number[] = [];
  constructor(
    private readonly now: () => number = Date.now,
    private readonly limit = 3,
    private readonly windowMs = 10_000,
  ) {}

  note(): boolean {
    const t = this.now();
    this.times = this.times.filter((x) => t - x < this.windowMs);
    this.times.push(t);
    return this.times.length >= this.limit;
  }

  reset(): void {
    this.times = [];
  }
}
