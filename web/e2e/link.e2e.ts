// The page keeps its link to the daemon by itself: when the daemon goes away it says so, asks
// /api/health meanwhile, and comes back live on its own once the daemon is up again.
import { afterAll, beforeAll, describe, it } from 'vitest';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

let daemon: Daemon;
let session: BrowserSession;

beforeAll(async () => {
  daemon = await startDaemon();
  session = await openBrowser();
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

describe('link to the daemon', () => {
  it('shows a restart and goes live again without a reload', async () => {
    const { page } = session;
    await page.goto(daemon.url + '/404');
    await page.evaluate(() => localStorage.setItem('quillmoor.noPassword', '1'));
    await page.goto(daemon.url + '/');
    const status = page.getByRole('status', { name: 'Connection to the daemon' });
    await status.filter({ hasText: 'Live' }).waitFor({ timeout: 15_000 });
    const healthAsks: number[] = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/health')) healthAsks.push(Date.now());
    });

    await daemon.halt();
    await status.filter({ hasText: /not answering|Reconnecting/ }).waitFor({ timeout: 15_000 });
    await eventually('health asked while away', () => (healthAsks.length >= 2 ? true : undefined));
    await session.screenshot('daemon-away');

    await daemon.resume();
    // At most 5 s between attempts, plus the daemon's own start.
    await status.filter({ hasText: 'Live' }).waitFor({ timeout: 20_000 });
    await eventually('the frequency back', async () => {
      const s = await daemon.api<{ freqHz: number }>('GET', '/api/state');
      const now = Number(await page.getByRole('spinbutton', { name: 'Frequency' }).getAttribute('aria-valuenow'));
      return s.freqHz > 0 && now === s.freqHz ? true : undefined;
    });
  });
});
