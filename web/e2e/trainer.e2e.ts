// The CW trainer as an installable app: the executable serves its manifest, icons and service
// worker with the right types; once opened, the page runs with the daemon stopped (the service
// worker answers it), keeps the rounds done meanwhile, and saves them when the daemon is back,
// adopting the newer progress another device saved in between (the station's 409).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

let daemon: Daemon;
let session: BrowserSession;

interface Doc {
  rev: number;
  rounds: { id: string; drill: string; items: number }[];
  applied: string[];
  [k: string]: unknown;
}

beforeAll(async () => {
  daemon = await startDaemon();
  session = await openBrowser({ width: 420, height: 900 });
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

// Answers `answers` letters (any key: the score does not matter here), then ends the round.
async function lettersRound(page: Page, answers: number): Promise<void> {
  const drill = page.getByRole('group', { name: 'Letters drill' });
  await drill.getByRole('button', { name: 'Start letters round' }).click();
  const counter = drill.getByLabel('Item');
  // A key counts once its item is playing and moves the counter on; a press between items is
  // ignored, so press until the counter has moved past the last answer.
  await eventually(
    `${answers} letters answered`,
    async () => {
      if (Number.parseInt((await counter.textContent()) ?? '', 10) > answers) return true;
      await page.keyboard.press('k');
      await page.waitForTimeout(150);
      return undefined;
    },
    30_000,
  );
  await drill.getByRole('button', { name: 'End round' }).click();
  await page.getByRole('region', { name: 'Round result' }).waitFor({ timeout: 10_000 });
}

function pngSize(buf: Buffer): [number, number] {
  expect(buf.subarray(1, 4).toString('ascii')).toBe('PNG');
  expect(buf.subarray(12, 16).toString('ascii')).toBe('IHDR');
  return [buf.readUInt32BE(16), buf.readUInt32BE(20)];
}

describe('CW trainer app', () => {
  it('is served from the executable as an installable app', async () => {
    const res = await fetch(daemon.url + '/trainer.webmanifest');
    expect(res.status).toBe(200);
    expect(res.headers.get('content-type')).toMatch(/^application\/manifest\+json/);
    const m = (await res.json()) as { scope: string; start_url: string; display: string; icons: { src: string; sizes: string }[] };
    expect(m.scope).toBe('/trainer/');
    expect(m.start_url).toBe('/trainer/');
    expect(m.display).toBe('standalone');
    for (const size of [192, 512]) {
      const icon = m.icons.find((i) => i.sizes === `${size}x${size}`);
      expect(icon?.src).toBe(`/trainer-icon-${size}.png`);
      const img = await fetch(daemon.url + icon!.src);
      expect(img.headers.get('content-type')).toBe('image/png');
      expect(pngSize(Buffer.from(await img.arrayBuffer()))).toEqual([size, size]);
    }
    const sw = await fetch(daemon.url + '/trainer-sw.js');
    expect(sw.status).toBe(200);
    expect(sw.headers.get('content-type')).toMatch(/javascript/);
    // Revalidated on every load, so a new build's worker is picked up.
    expect(sw.headers.get('cache-control')).toBe('no-cache');
    for (const path of ['/trainer', '/trainer/']) {
      const page = await fetch(daemon.url + path);
      expect(page.headers.get('content-type')).toMatch(/^text\/html/);
      expect(await page.text()).toContain('href="/trainer.webmanifest"');
    }
  });

  it('works with the daemon stopped and saves its progress after, adopting a newer document', async () => {
    const { page } = session;
    const puts: number[] = [];
    page.on('response', (r) => {
      if (r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/trainer') puts.push(r.status());
    });
    await page.goto(daemon.url + '/trainer');
    await page.waitForURL(/\/trainer\/$/);
    const status = page.getByRole('status', { name: 'Progress' });
    await status.getByText('Saved to the station').waitFor({ timeout: 15_000 });
    // The service worker has taken the page over: it can now come without the daemon.
    await page.getByText('Works offline').waitFor({ timeout: 30_000 });
    expect(await page.evaluate(() => navigator.serviceWorker.controller?.scriptURL)).toBe(daemon.url + '/trainer-sw.js');

    await lettersRound(page, 3);
    const first = await eventually('the round saved', async () => {
      const p = (await daemon.api<{ progress: Doc | null }>('GET', '/api/trainer')).progress;
      return p ?? undefined;
    });
    await status.getByText('Saved to the station').waitFor({ timeout: 15_000 });
    expect(first.rev).toBe(1);
    expect(first.rounds).toHaveLength(1);
    expect(first.rounds[0]).toMatchObject({ drill: 'letters', items: 3 });

    // Another device saves a round of its own meanwhile.
    const other: Doc = {
      ...first,
      rev: 5,
      rounds: [...first.rounds, { ...first.rounds[0]!, id: 'other-device', drill: 'calls', items: 10 }],
      applied: [...first.applied, 'other-device'],
    };
    await daemon.api('PUT', '/api/trainer', other);

    await daemon.halt();
    await page.reload();
    await page.getByRole('button', { name: 'Start letters round' }).waitFor({ timeout: 15_000 });
    await status.getByText(/Station not reachable/).waitFor({ timeout: 15_000 });
    await lettersRound(page, 2);
    await session.screenshot('trainer-offline');
    const progress = page.getByRole('region', { name: 'Your progress' });
    await progress.getByText(/\b2\s+rounds/).waitFor();
    await status.getByText(/Station not reachable/).waitFor({ timeout: 15_000 });

    await daemon.resume();
    await status.getByText('Saved to the station').waitFor({ timeout: 45_000 });
    const saved = (await daemon.api<{ progress: Doc }>('GET', '/api/trainer')).progress;
    // The stale save (rev 2) was refused; the page took the station's rev 5 and built on it.
    expect(saved.rev).toBe(6);
    expect(saved.rounds.map((r) => r.drill)).toEqual(['letters', 'calls', 'letters']);
    expect(saved.applied).toContain('other-device');
    expect(puts).toEqual([200, 409, 200]);
    await progress.getByText(/\b3\s+rounds/).waitFor();
    await session.screenshot('trainer-synced');
  }, 180_000);
});
