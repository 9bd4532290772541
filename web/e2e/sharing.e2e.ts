// The sharing page: the operator creates a spectator link, copies it, and revokes it. A
// stranger's browser opens the link while it is shared; after the revoke the same link is
// refused, the stranger already watching is told, and a new link has a key of its own.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

const PASSWORD = 'sharing-e2e';

let daemon: Daemon;
let session: BrowserSession;
let cookie = '';

interface Spectate {
  enabled: boolean;
  path: string;
}

beforeAll(async () => {
  daemon = await startDaemon();
  await daemon.api('POST', '/api/password', { current: '', next: PASSWORD });
  const res = await fetch(daemon.url + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password: PASSWORD }),
  });
  cookie = (res.headers.get('set-cookie') ?? '').split(';')[0]!;
  session = await openBrowser();
  await session.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: daemon.url });
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

describe('sharing page', () => {
  it('creates, copies and revokes a spectator link that then no longer opens the station', async () => {
    const { page } = session;
    await page.goto(daemon.url + '/sharing');
    // The page is the operator's: a protected station asks for the password first.
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Log in' }).click();
    const region = page.getByRole('region', { name: 'Spectator link' });
    await region.getByText('No link is shared.').waitFor({ timeout: 15_000 });
    expect((await daemon.api<Spectate>('GET', '/api/spectate', undefined, cookie)).enabled).toBe(false);

    await region.getByRole('button', { name: 'Create a spectator link' }).click();
    const field = region.getByLabel('Spectator link');
    await field.waitFor({ timeout: 10_000 });
    const shown = await field.inputValue();
    const stored = await daemon.api<Spectate>('GET', '/api/spectate', undefined, cookie);
    expect(stored.enabled).toBe(true);
    expect(shown).toBe(daemon.url + stored.path);
    expect(shown).toMatch(/\/spectate\?key=[0-9a-f]{40}$/);
    // Opened on the loopback address, the page says the link works only here.
    await region.getByText(/only works on this computer/).waitFor();

    await region.getByRole('button', { name: 'Copy link' }).click();
    await region.getByText('Copied to the clipboard.').waitFor({ timeout: 5_000 });
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(shown);
    await session.screenshot('sharing-on');

    // A stranger (no login) watches through the link.
    const stranger = await session.browser.newContext();
    try {
      const watcher = await stranger.newPage();
      await watcher.goto(shown);
      await watcher.getByText(/Watching live/).waitFor({ timeout: 20_000 });

      await region.getByRole('button', { name: 'Revoke…' }).click();
      await region.getByRole('group', { name: 'Confirm revoking' }).getByRole('button', { name: 'Revoke link' }).click();
      await region.getByText(/The link is revoked/).waitFor({ timeout: 10_000 });
      expect((await daemon.api<Spectate>('GET', '/api/spectate', undefined, cookie)).enabled).toBe(false);
      expect(await region.getByLabel('Spectator link').count()).toBe(0);

      // The one already watching is cut off, and the link opens nothing any more.
      await watcher.getByText(/revoked/i).waitFor({ timeout: 20_000 });
      const again = await stranger.newPage();
      await again.goto(shown);
      await again.getByText(/This link does not open the station/).waitFor({ timeout: 15_000 });
      const res = await fetch(daemon.url + '/api/state?key=' + shown.split('key=')[1]);
      expect(res.status).toBe(401);
      await session.screenshot('sharing-revoked');

      // Sharing again gives a new key: the revoked link stays dead.
      await region.getByRole('button', { name: 'Create a spectator link' }).click();
      const fresh = await eventually('new link shown', async () => {
        const f = region.getByLabel('Spectator link');
        return (await f.count()) ? await f.inputValue() : undefined;
      });
      expect(fresh).not.toBe(shown);
      await again.goto(shown);
      await again.getByText(/This link does not open the station/).waitFor({ timeout: 15_000 });
      await again.goto(fresh);
      await again.getByText(/Watching live/).waitFor({ timeout: 20_000 });
    } finally {
      await stranger.close();
    }
  });

  it('is reached from the control head and cancels a revoke that was not confirmed', async () => {
    const { page } = session;
    await page.goto(daemon.url + '/');
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('link', { name: 'Sharing' }).click();
    await page.waitForURL(/\/sharing$/);
    const region = page.getByRole('region', { name: 'Spectator link' });
    const field = region.getByLabel('Spectator link');
    await field.waitFor({ timeout: 15_000 });
    const before = await field.inputValue();
    await region.getByRole('button', { name: 'Revoke…' }).click();
    await region.getByRole('button', { name: 'Keep it' }).click();
    expect(await field.inputValue()).toBe(before);
    expect((await daemon.api<Spectate>('GET', '/api/spectate', undefined, cookie)).enabled).toBe(true);
  });
});
