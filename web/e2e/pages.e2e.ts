// The daemon serves the built pages from inside its executable.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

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

describe('served pages', () => {
  it('serves the control head at the root with its hashed assets immutable', async () => {
    const res = await fetch(`${daemon.url}/`);
    expect(res.status).toBe(200);
    expect(res.headers.get('cache-control')).toBe('no-cache');
    const html = await res.text();
    const asset = /src="(\/_next\/static\/[^"]+\.js)"/.exec(html)?.[1];
    expect(asset).toBeTruthy();
    const js = await fetch(daemon.url + asset!);
    expect(js.status).toBe(200);
    expect(js.headers.get('cache-control')).toBe('public, max-age=31536000, immutable');
    expect(js.headers.get('content-type')).toContain('javascript');
  });

  it.each([
    ['/spectate', 'Quillmoor spectator'],
    ['/404', 'Quillmoor: page not found'],
    ['/', 'Quillmoor'],
  ])('%s is the page titled %s', async (path, title) => {
    const res = await fetch(daemon.url + path);
    expect(res.status).toBe(200);
    expect(await res.text()).toContain(`<title>${title}</title>`);
  });

  it('answers an unknown path with the not-found page in the browser', async () => {
    const { page } = session;
    await page.goto(daemon.url + '/no/such/place');
    await page.getByRole('heading', { name: 'Page not found' }).waitFor({ timeout: 15_000 });
    await session.screenshot('not-found');
  });
});
