// The daemon's HTTP API as typed calls. Every call sends JSON (the daemon refuses a
// state-changing request of any other type), keeps the session cookie, and turns an error
// answer into an ApiError carrying the daemon's own message. Any 401 also tells the
// listeners, so the page can put its login screen up wherever the call came from.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

type Listener = () => void;
const unauthorizedListeners = new Set<Listener>();

// Calls `fn` after every 401 answer; gives the operation that stops it.
export function onUnauthorized(fn: Listener): () => void {
  unauthorizedListeners.add(fn);
  return () => unauthorizedListeners.delete(fn);
}

export interface RequestOptions {
  // A body sent as it is (an ADIF file, a backup document); otherwise `json` is encoded.
  raw?: string | Blob;
  json?: unknown;
  signal?: AbortSignal;
}

async function errorText(res: Response): Promise<string> {
  const text = await res.text().catch(() => '');
  try {
    const body = JSON.parse(text) as unknown;
    if (body && typeof body === 'object' && 'error' in body && typeof body.error === 'string') {
      return body.error;
    }
  } catch {
    // Not JSON: the guard's plain-text answers, or a proxy's page.
  }
  const line = text.trim().split('\n')[0] ?? '';
  return line || `${res.status} ${res.statusText}`.trim();
}

// One request; the answer's JSON on success.
export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const init: RequestInit = {
    method,
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    cache: 'no-store',
  };
  if (opts.signal) init.signal = opts.signal;
  if (opts.raw !== undefined) init.body = opts.raw;
  else if (opts.json !== undefined) init.body = JSON.stringify(opts.json);
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e instanceof DOMException && e.name === 'AbortError') throw e;
    throw new ApiError(0, 'the daemon is not answering');
  }
  if (res.status === 401) {
    for (const fn of [...unauthorizedListeners]) fn();
  }
  if (!res.ok) throw new ApiError(res.status, await errorText(res));
  const text = await res.text();
  return (text ? JSON.parse(text) : null) as T;
}

export interface AuthStatus {
  required: boolean;
  authenticated: boolean;
}

export const getAuth = (): Promise<AuthStatus> => request('GET', '/api/auth');
export const login = (password: string): Promise<{ ok: boolean }> =>
  request('POST', '/api/login', { json: { password } });
export const logout = (): Promise<{ ok: boolean }> => request('POST', '/api/logout', { json: {} });
// Sets the first password (current empty), changes it, or clears it (next empty). Every
// browser is logged out afterwards, this one included.
export const setPassword = (current: string, next: string): Promise<{ ok: boolean }> =>
  request('POST', '/api/password', { json: { current, next } });

export const getHealth = (signal?: AbortSignal): Promise<{ ok: boolean }> =>
  request('GET', '/api/health', signal ? { signal } : {});
export const getVersion = (): Promise<{ version: string }> => request('GET', '/api/version');
export const getState = <T = unknown>(): Promise<T> => request('GET', '/api/state');

// A file the daemon offers for download (an export, a backup): its bytes and the name its
// Content-Disposition suggests, else `fallback`. Errors read as for `request`.
export async function fetchFile(path: string, fallback: string): Promise<{ blob: Blob; name: string }> {
  let res: Response;
  try {
    res = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
  } catch {
    throw new ApiError(0, 'the daemon is not answering');
  }
  if (res.status === 401) {
    for (const fn of [...unauthorizedListeners]) fn();
  }
  if (!res.ok) throw new ApiError(res.status, await errorText(res));
  const disposition = res.headers.get('Content-Disposition') ?? '';
  const name = /filename="([^"]+)"/.exec(disposition)?.[1] ?? fallback;
  return { blob: await res.blob(), name };
}
