// What the maintenance page needs from the daemon's lifecycle endpoints (quit, update check and
// update, diagnostics archive), and the waiting and wording around them: after a quit the page
// watches the daemon go away, after an update it waits for the new build to answer in its place.
import { ApiError, request } from '../lib/api';

export interface UpdateCheck {
  available: boolean;
  version: string;
  date: string;
}

// A newer build the daemon found on its own daily check (the snapshot's "update").
export interface UpdateNotice {
  version: string;
  date: string;
  page: string;
}

export interface Integration {
  name: string;
  ok: boolean;
  at: string;
  detail?: string;
}

export const getVersion = (): Promise<{ version: string }> => request('GET', '/api/version');
export const getIntegrations = (): Promise<{ integrations: Integration[] | null }> =>
  request('GET', '/api/integrations');
export const getMeterDebug = (): Promise<Record<string, unknown>> => request('GET', '/api/meters');
export const getUpdateNotice = async (): Promise<UpdateNotice | null> => {
  const s = await request<{ update?: UpdateNotice | null }>('GET', '/api/state');
  return s?.update?.version ? s.update : null;
};
export const checkForUpdate = (): Promise<UpdateCheck> => request('POST', '/api/update/check');
export const installUpdate = (): Promise<{ ok: boolean }> => request('POST', '/api/update');
export const quitDaemon = (): Promise<{ ok: boolean }> => request('POST', '/api/quit');

// One line about the outcome of an update check.
export function describeCheck(c: UpdateCheck): string {
  if (!c.available) return 'No newer build is published; this one is up to date.';
  return c.date ? `Quillmoor ${c.version} (${c.date}) is available.` : `Quillmoor ${c.version} is available.`;
}

export type Action = 'check' | 'update' | 'quit' | 'diagnostics';

function sentence(text: string): string {
  const t = text.trim();
  if (!t) return t;
  const s = t[0]!.toUpperCase() + t.slice(1);
  return /[.!?]$/.test(s) ? s : s + '.';
}

// What the operator reads when an action fails: the daemon's own reason where it gives one,
// and a plain explanation for the answers that need one.
export function explain(action: Action, e: unknown): string {
  if (!(e instanceof ApiError)) return sentence(e instanceof Error ? e.message : String(e));
  if (e.status === 0) return 'The daemon is not answering; is it still running?';
  if (e.status === 401) return 'This browser is no longer logged in; log in and try again.';
  if (action === 'update' && e.status === 429) return 'An update is already running; wait for it to finish.';
  if (action === 'update' && e.status === 502) return `The update failed: ${sentence(e.message)}`;
  return sentence(e.message);
}

// The archive's name from the answer's Content-Disposition, kept to a plain file name; the
// daemon's own pattern, in UTC, when the header gives none.
export function diagnosticsFileName(disposition: string | null, now: Date): string {
  const m = /filename\*?=(?:UTF-8'')?(?:"([^"]*)"|([^;]*))/i.exec(disposition ?? '');
  let name = (m?.[1] ?? m?.[2] ?? '').trim();
  try {
    name = decodeURIComponent(name);
  } catch {
    // Not escaped: the name as it came.
  }
  name = name.replace(/^.*[\\/]/, '').replace(/[^A-Za-z0-9._-]/g, '_');
  if (name && name !== '.' && name !== '..') return name;
  const p = (n: number) => String(n).padStart(2, '0');
  const stamp =
    `${now.getUTCFullYear()}${p(now.getUTCMonth() + 1)}${p(now.getUTCDate())}` +
    `-${p(now.getUTCHours())}${p(now.getUTCMinutes())}`;
  return `quillmoor-diagnostics-${stamp}.zip`;
}

export interface Archive {
  name: string;
  blob: Blob;
}

// Fetches the diagnostics archive. It is built while it is sent, so an answer that is not an
// archive (a login that ran out, a proxy's error page) is refused rather than saved as one.
export async function fetchDiagnostics(fetchFn: typeof fetch = fetch, now: () => Date = () => new Date()): Promise<Archive> {
  let res: Response;
  try {
    res = await fetchFn('/api/diagnostics', { credentials: 'same-origin', cache: 'no-store' });
  } catch {
    throw new ApiError(0, 'the daemon is not answering');
  }
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    let msg = text.trim().split('\n')[0] || `${res.status} ${res.statusText}`.trim();
    try {
      const body = JSON.parse(text) as { error?: unknown };
      if (typeof body.error === 'string') msg = body.error;
    } catch {
      // Not JSON: the first line as it came.
    }
    throw new ApiError(res.status, msg);
  }
  const blob = await res.blob();
  const head = new Uint8Array(await blob.slice(0, 4).arrayBuffer());
  if (head.length < 4 || head[0] !== 0x50 || head[1] !== 0x4b || head[2] !== 0x03 || head[3] !== 0x04) {
    throw new Error('the daemon did not send an archive');
  }
  return { name: diagnosticsFileName(res.headers.get('Content-Disposition'), now()), blob };
}

export interface Waiting {
  sleep: (ms: number) => Promise<void>;
  now: () => number;
  intervalMs: number;
  limitMs: number;
}

export const realWaiting = (limitMs: number, intervalMs = 500): Waiting => ({
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  now: () => Date.now(),
  intervalMs,
  limitMs,
});

// Asks `up` until the daemon no longer answers; false when it still answers after the limit.
export async function waitUntilGone(up: () => Promise<boolean>, w: Waiting): Promise<boolean> {
  const end = w.now() + w.limitMs;
  for (;;) {
    if (!(await up().catch(() => false))) return true;
    if (w.now() >= end) return false;
    await w.sleep(w.intervalMs);
  }
}

// After an update: the old build makes way and the new one starts on the same address. Asks
// for the version until another build answers (its version), or gives '' after the limit. The
// gap between the two, when nothing answers, is expected and not an error.
export async function waitForNewBuild(
  version: () => Promise<string>,
  before: string,
  w: Waiting,
): Promise<string> {
  const end = w.now() + w.limitMs;
  for (;;) {
    const v = await version().catch(() => '');
    if (v && v !== before) return v;
    if (w.now() >= end) return '';
    await w.sleep(w.intervalMs);
  }
}

// Health as a yes or no, for the waits above.
export async function daemonAnswers(fetchFn: typeof fetch = fetch): Promise<boolean> {
  try {
    const res = await fetchFn('/api/health', { cache: 'no-store' });
    return res.ok;
  } catch {
    return false;
  }
}

// The integrations, failing ones first, then by name.
export function sortIntegrations(list: Integration[] | null | undefined): Integration[] {
  return [...(list ?? [])].sort((a, b) => Number(a.ok) - Number(b.ok) || a.name.localeCompare(b.name));
}
