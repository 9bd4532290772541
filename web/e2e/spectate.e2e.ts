// The spectator page: a shared link shows the live scope and the station without a login,
// a wrong key is refused, and a withdrawn link is reported as such rather than retried forever.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

const PASSWORD = 'spectate-e2e';

let daemon: Daemon;
let session: BrowserSession;
let cookie = '';

async function loginCookie(url: string): Promise<string> {
  const res = await fetch(url + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password: PASSWORD }),
  });
  expect(res.status).toBe(200);
  const c = res.headers.get('set-cookie') ?? '';
  return c.split(';')[0]!;
}

beforeAll(async () => {
  daemon = await startDaemon();
  // A password, so that only the key opens the station to a stranger.
  await daemon.api('POST', '/api/password', { current: '', next: PASSWORD });
  cookie = await loginCookie(daemon.url);
  session = await openBrowser({ width: 390, height: 844 });
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

describe('spectator page', () => {
  it('shows the live scope and the frequency through a shared link', async () => {
    const shared = await daemon.api<{ enabled: boolean; path: string }>('POST', '/api/spectate', { action: 'enable' }, cookie);
    expect(shared.path).toMatch(/^\/spectate\?key=[0-9a-f]{40}$/);
    const { page } = session;
    await page.goto(daemon.url + shared.path);
    const freq = page.getByLabel('Frequency').first();
    await freq.waitFor({ timeout: 15_000 });
    const state = await daemon.api<{ freqHz: number }>('GET', '/api/state', undefined, cookie);
    await eventually('frequency shown', async () => {
      const digits = (await freq.textContent())?.replace(/\D/g, '');
      return Number(digits) === state.freqHz ? true : undefined;
    });
    const scope = page.getByRole('img', { name: /scope/i }).first();
    await scope.waitFor({ timeout: 15_000 });
    await eventually('scope drawn', async () => (await page.getByText(/Watching live/).count()) > 0 ? true : undefined);
    await session.screenshot('spectator');
    // Nothing to operate with: no transmit control, no tuning buttons.
    expect(await page.getByRole('button', { name: 'PTT' }).count()).toBe(0);
  });

  it('refuses a key that is not the shared one', async () => {
    const { page } = session;
    await page.goto(daemon.url + '/spectate?key=' + 'a'.repeat(40));
    await page.getByText(/This link does not open the station/).waitFor({ timeout: 15_000 });
    await page.goto(daemon.url + '/spectate');
    await page.getByText(/This link does not open the station/).waitFor({ timeout: 15_000 });
  });

  it('says the link was withdrawn when the key is replaced while watching', async () => {
    const shared = await daemon.api<{ path: string }>('GET', '/api/spectate', undefined, cookie);
    const { page } = session;
    await page.goto(daemon.url + shared.path);
    await page.getByText(/Watching live/).waitFor({ timeout: 15_000 });
    await daemon.api('POST', '/api/spectate', { action: 'regenerate' }, cookie);
    await page.getByText(/revoked/i).waitFor({ timeout: 20_000 });
    await session.screenshot('spectator-revoked');
  });
});
