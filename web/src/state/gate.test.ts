import { beforeEach, describe, expect, it, vi } from 'vitest';

// The daemon's answer to /api/auth, as each test sets it; null means it does not answer.
let authAnswer: { required: boolean; authenticated: boolean } | null = null;
const unauthorized: (() => void)[] = [];
vi.mock('../lib/api', () => ({
  getAuth: async () => {
    if (!authAnswer) throw new Error('the daemon is not answering');
    return authAnswer;
  },
  getHealth: async () => ({ ok: true }),
  onUnauthorized: (fn: () => void) => {
    unauthorized.push(fn);
    return () => undefined;
  },
}));

const storage = new Map<string, string>();
vi.stubGlobal('localStorage', {
  getItem: (k: string) => storage.get(k) ?? null,
  setItem: (k: string, v: string) => storage.set(k, v),
  removeItem: (k: string) => storage.delete(k),
});

const store = await import('./store');

beforeEach(() => {
  storage.clear();
  store.auth.value = 'checking';
  authAnswer = null;
});

describe('the login gate', () => {
  it.each<[string, { required: boolean; authenticated: boolean }, boolean, string]>([
    ['no password, first visit: offer one', { required: false, authenticated: true }, false, 'first'],
    ['no password, the offer declined before', { required: false, authenticated: true }, true, 'ok'],
    ['a password, not logged in', { required: true, authenticated: false }, false, 'login'],
    ['a password, logged in', { required: true, authenticated: true }, false, 'ok'],
    ['a password, logged in, offer declined long ago', { required: true, authenticated: true }, true, 'ok'],
  ])('%s', async (_what, answer, declined, want) => {
    if (declined) storage.set('quillmoor.noPassword', '1');
    authAnswer = answer;
    expect(await store.checkAuth()).toBe(want);
    expect(store.auth.value).toBe(want);
    expect(store.passwordSet.value).toBe(answer.required);
  });

  it('keeps waiting while the daemon does not answer', async () => {
    expect(await store.checkAuth()).toBe('checking');
  });

  it('keeps a running page running while the daemon restarts', async () => {
    store.auth.value = 'ok';
    expect(await store.checkAuth()).toBe('ok');
  });

  it('sends a running page to the login screen when its session has gone', async () => {
    store.auth.value = 'ok';
    authAnswer = { required: true, authenticated: false };
    expect(await store.checkAuth()).toBe('login');
  });

  it('goes to the login screen on any 401 from the API', () => {
    store.auth.value = 'ok';
    for (const fn of unauthorized) fn();
    expect(store.auth.value).toBe('login');
  });

  it('remembers that the operator declined a password', () => {
    store.auth.value = 'first';
    store.dismissFirstRun();
    expect(store.auth.value).toBe('ok');
    expect(store.firstRunDismissed()).toBe(true);
  });
});

describe('notices', () => {
  it('keeps the newest five and lets each fade', () => {
    vi.useFakeTimers();
    try {
      for (let i = 1; i <= 7; i++) store.notify(`message ${i}`);
      expect(store.notices.value.map((n) => n.text)).toEqual([
        'message 3',
        'message 4',
        'message 5',
        'message 6',
        'message 7',
      ]);
      vi.advanceTimersByTime(8000);
      expect(store.notices.value).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});
