import { describe, expect, it } from 'vitest';
import { ApiError } from '../lib/api';
import {
  describeCheck,
  diagnosticsFileName,
  explain,
  fetchDiagnostics,
  sortIntegrations,
  waitForNewBuild,
  waitUntilGone,
  type Waiting,
} from './maintenance-model';

// Time that moves only when the code under test sleeps.
function fakeWaiting(limitMs: number, intervalMs = 500): Waiting & { t: number; slept: number } {
  const w = {
    t: 0,
    slept: 0,
    intervalMs,
    limitMs,
    now: () => w.t,
    sleep: async (ms: number) => {
      w.t += ms;
      w.slept += 1;
    },
  };
  return w;
}

describe('update check wording', () => {
  it.each([
    [{ available: true, version: '1.2.0', date: '2026-12-01' }, 'Quillmoor 1.2.0 (2026-12-01) is available.'],
    [{ available: true, version: '1.2.0', date: '' }, 'Quillmoor 1.2.0 is available.'],
    [{ available: false, version: '', date: '' }, 'No newer build is published; this one is up to date.'],
  ])('%j', (check, want) => {
    expect(describeCheck(check)).toBe(want);
  });
});

describe('failure wording', () => {
  it.each([
    ['update', new ApiError(429, 'an update is already running'), 'An update is already running; wait for it to finish.'],
    [
      'update',
      new ApiError(502, 'sha-256 mismatch for linux-amd64.tar.gz'),
      'The update failed: Sha-256 mismatch for linux-amd64.tar.gz.',
    ],
    ['update', new ApiError(501, 'this build updates by git, not by download'), 'This build updates by git, not by download.'],
    [
      'check',
      new ApiError(502, 'could not reach the update site: timed out'),
      'Could not reach the update site: timed out.',
    ],
    ['quit', new ApiError(501, 'this build cannot stop itself'), 'This build cannot stop itself.'],
    ['quit', new ApiError(0, 'the daemon is not answering'), 'The daemon is not answering; is it still running?'],
    ['diagnostics', new ApiError(401, 'login required'), 'This browser is no longer logged in; log in and try again.'],
    ['diagnostics', new Error('the daemon did not send an archive'), 'The daemon did not send an archive.'],
  ] as const)('%s %o', (action, err, want) => {
    expect(explain(action, err)).toBe(want);
  });
});

describe('diagnostics file name', () => {
  const now = new Date(Date.UTC(2026, 0, 2, 3, 4, 59));
  it.each([
    ['attachment; filename="quillmoor-diagnostics-20261213-2359.zip"', 'quillmoor-diagnostics-20261213-2359.zip'],
    ['attachment; filename=plain.zip', 'plain.zip'],
    // Whatever the header says, the name stays a plain name in the downloads folder.
    ['attachment; filename="../../etc/passwd"', 'passwd'],
    ['attachment; filename="a b;c.zip"', 'a_b_c.zip'],
    ['attachment; filename=".."', 'quillmoor-diagnostics-20260102-0304.zip'],
    [null, 'quillmoor-diagnostics-20260102-0304.zip'],
    ['attachment', 'quillmoor-diagnostics-20260102-0304.zip'],
  ])('%s', (header, want) => {
    expect(diagnosticsFileName(header, now)).toBe(want);
  });
});

describe('diagnostics download', () => {
  const zip = new Uint8Array([0x50, 0x4b, 0x03, 0x04, 1, 2, 3]);
  const answer = (status: number, body: BodyInit, headers: Record<string, string> = {}) =>
    (async () => new Response(body, { status, headers })) as unknown as typeof fetch;

  it('gives the archive with the name the daemon chose', async () => {
    const a = await fetchDiagnostics(
      answer(200, zip, { 'Content-Disposition': 'attachment; filename="quillmoor-diagnostics-20261213-2359.zip"' }),
    );
    expect(a.name).toBe('quillmoor-diagnostics-20261213-2359.zip');
    expect(new Uint8Array(await a.blob.arrayBuffer())).toEqual(zip);
  });

  it('refuses an answer that is not an archive', async () => {
    await expect(fetchDiagnostics(answer(200, '<html>proxy</html>'))).rejects.toThrow('did not send an archive');
    await expect(fetchDiagnostics(answer(200, ''))).rejects.toThrow('did not send an archive');
  });

  it("carries the daemon's refusal and its status", async () => {
    const err = await fetchDiagnostics(answer(401, JSON.stringify({ error: 'login required' }))).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(401);
    expect((err as ApiError).message).toBe('login required');
  });

  it('says when the daemon does not answer', async () => {
    const down = (async () => {
      throw new TypeError('Failed to fetch');
    }) as unknown as typeof fetch;
    const err = await fetchDiagnostics(down).catch((e: unknown) => e);
    expect((err as ApiError).status).toBe(0);
  });
});

describe('waiting for the daemon to go', () => {
  it('ends as soon as the daemon stops answering', async () => {
    const answers = [true, true, false];
    const w = fakeWaiting(30_000);
    expect(await waitUntilGone(async () => answers.shift()!, w)).toBe(true);
    expect(w.slept).toBe(2);
  });

  it('counts a failed request as gone', async () => {
    const w = fakeWaiting(30_000);
    expect(await waitUntilGone(() => Promise.reject(new Error('refused')), w)).toBe(true);
  });

  it('gives up after the limit while it still answers', async () => {
    const w = fakeWaiting(5_000, 500);
    expect(await waitUntilGone(async () => true, w)).toBe(false);
    expect(w.t).toBeGreaterThanOrEqual(5_000);
    expect(w.t).toBeLessThan(6_000);
  });
});

describe('waiting for the new build', () => {
  it('waits through the gap and the old build until another version answers', async () => {
    const seen: Array<string | Error> = ['1.0.0+aaa', new Error('down'), new Error('down'), '1.1.0+bbb'];
    const w = fakeWaiting(120_000, 1000);
    const v = await waitForNewBuild(
      async () => {
        const next = seen.shift()!;
        if (next instanceof Error) throw next;
        return next;
      },
      '1.0.0+aaa',
      w,
    );
    expect(v).toBe('1.1.0+bbb');
    expect(w.slept).toBe(3);
  });

  it('gives nothing when only the old build answers within the limit', async () => {
    const w = fakeWaiting(10_000, 1000);
    expect(await waitForNewBuild(async () => '1.0.0+aaa', '1.0.0+aaa', w)).toBe('');
    expect(w.t).toBeLessThan(12_000);
  });
});

describe('integrations', () => {
  it('lists failing ones first, then by name', () => {
    const list = sortIntegrations([
      { name: 'qrz', ok: true, at: '' },
      { name: 'lotw', ok: false, at: '' },
      { name: 'eqsl', ok: true, at: '' },
      { name: 'cluster', ok: false, at: '' },
    ]);
    expect(list.map((i) => i.name)).toEqual(['cluster', 'lotw', 'eqsl', 'qrz']);
    expect(sortIntegrations(null)).toEqual([]);
  });
});
