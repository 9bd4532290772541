import { describe, expect, it } from 'vitest';
import { CloseCounter, checkKey } from './spectate-model';

const KEY = '0123456789abcdef0123456789abcdef01234567';

function fakeFetch(answers: Record<string, { status: number; body?: unknown } | 'fail'>) {
  const asked: string[] = [];
  const get = async (path: string) => {
    asked.push(path);
    const a = answers[path.split('?')[0]!];
    if (!a || a === 'fail') throw new TypeError('network down');
    return { status: a.status, json: async () => a.body };
  };
  return { get, asked };
}

describe('spectator key check', () => {
  const shared = { enabled: true, path: `/spectate?key=${KEY}` };
  it.each([
    { name: 'password set, key accepted', state: { status: 200 }, spectate: { status: 401 }, want: 'ok' },
    { name: 'password set, key refused', state: { status: 401 }, spectate: { status: 401 }, want: 'refused' },
    { name: 'no password, the shared key', state: { status: 200 }, spectate: { status: 200, body: shared }, want: 'ok' },
    {
      name: 'no password, another key',
      state: { status: 200 },
      spectate: { status: 200, body: { enabled: true, path: '/spectate?key=' + 'f'.repeat(40) } },
      want: 'refused',
    },
    { name: 'no password, sharing off', state: { status: 200 }, spectate: { status: 200, body: { ...shared, enabled: false } }, want: 'refused' },
    { name: 'daemon away', state: 'fail' as const, spectate: 'fail' as const, want: 'unreachable' },
    { name: 'daemon failing', state: { status: 503 }, spectate: { status: 503 }, want: 'unreachable' },
  ])('$name: $want', async ({ state, spectate, want }) => {
    const f = fakeFetch({ '/api/state': state, '/api/spectate': spectate });
    expect(await checkKey(KEY, f.get)).toBe(want);
    expect(f.asked[0]).toBe(`/api/state?key=${KEY}`);
  });

  it.each([null, '', 'abc', KEY.toUpperCase(), KEY + '0', `${KEY.slice(0, 39)}&`])(
    'refuses the malformed key %j without asking',
    async (key) => {
      const f = fakeFetch({});
      expect(await checkKey(key, f.get)).toBe('refused');
      expect(f.asked).toEqual([]);
    },
  );
});

describe('withdrawn link detection', () => {
  it('calls the link revoked after three closes within ten seconds, not when spread out', () => {
    let now = 0;
    const c = new CloseCounter(() => now);
    expect(c.note()).toBe(false);
    now = 6_000;
    expect(c.note()).toBe(false);
    now = 10_500; // the first close has aged out
    expect(c.note()).toBe(false);
    now = 11_000;
    expect(c.note()).toBe(true);
  });

  it('starts counting again after a reset', () => {
    let now = 0;
    const c = new CloseCounter(() => now);
    c.note();
    c.note();
    c.reset();
    now = 100;
    expect(c.note()).toBe(false);
  });
});
