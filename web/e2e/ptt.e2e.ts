// Push-to-talk against the simulated radio with transmit allowed: holding the button keys the
// radio for as long as it is held (the keepalives keep the daemon's watchdog quiet), the page
// shows it on the air with the time, and letting go unkeys.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventually, openBrowser, sleep, startDaemon, type BrowserSession, type Daemon } from './harness';
import { openControl } from './pages-helpers';

interface Snap {
  txKeyed: boolean;
  transmitting: boolean;
  allowTx: boolean;
  connected: boolean;
  operators?: { id: string; name: string; tx: boolean }[];
}

let daemon: Daemon;
let session: BrowserSession;

beforeAll(async () => {
  daemon = await startDaemon({ args: ['-allow-tx'] });
  session = await openBrowser();
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

// The daemon's lines about the transmitter, to show with a failure.
const txLog = () =>
  daemon
    .log()
    .split('\n')
    .filter((l) => /transmit|client/.test(l))
    .join('\n');

// A step whose failure should show what the daemon did meanwhile.
async function step<T>(what: Promise<T>): Promise<T> {
  try {
    return await what;
  } catch (e) {
    throw new Error(`${String(e)}\ndaemon:\n${txLog()}`);
  }
}

const lapseCount = () => daemon.log().split('transmit keepalive lapsed').length - 1;

const keyed = (s: Snap) => s.txKeyed || (s.operators ?? []).some((o) => o.tx);

describe('push to talk', () => {
  it('keys while held, shows on-air with the time, and releases', async () => {
    const { page } = session;
    await openControl(page, daemon.url);
    await eventually('radio connected', async () => ((await daemon.api<Snap>('GET', '/api/state')).connected ? true : undefined));
    const ptt = page.getByRole('button', { name: 'PTT', exact: true });
    await ptt.waitFor({ timeout: 15_000 });
    await eventually('transmit offered', async () => ((await ptt.getAttribute('aria-disabled')) === 'false' ? true : undefined));

    // Held well past the daemon's 300 ms keepalive: still on the air, and the clock runs. A
    // machine loaded far beyond an operator's can starve the browser past that window, and the
    // daemon then drops the key as it must; so an over that lapsed (and says so in the daemon's
    // log) is tried again, a few times, while a client that sends no keepalives lapses every time.
    const onAir = page.getByRole('button', { name: /ON AIR/ });
    let held = false;
    for (let attempt = 0; attempt < 3 && !held; attempt++) {
      const lapses = lapseCount();
      await ptt.hover();
      await page.mouse.down();
      await step(onAir.waitFor({ timeout: 10_000 }));
      await eventually('daemon keyed', async () => (keyed(await daemon.api<Snap>('GET', '/api/state')) ? true : undefined));
      await sleep(2200);
      const still = keyed(await daemon.api<Snap>('GET', '/api/state'));
      if (still && lapseCount() === lapses) {
        expect(await onAir.textContent()).toMatch(/ON AIR\s*0:0[2-9]/);
        await session.screenshot('ptt-on-air');
        held = true;
      } else {
        expect(lapseCount()).toBeGreaterThan(lapses); // only a lapse excuses a dropped key
        await page.mouse.up();
        await eventually('daemon unkeyed', async () => (keyed(await daemon.api<Snap>('GET', '/api/state')) ? undefined : true));
      }
    }
    expect(held).toBe(true);

    await page.mouse.up();
    await ptt.waitFor({ timeout: 10_000 });
    await eventually('daemon unkeyed', async () => (keyed(await daemon.api<Snap>('GET', '/api/state')) ? undefined : true));
  });

  it('unkeys when the space bar is let go and when the page loses focus', async () => {
    const { page } = session;
    await page.getByRole('button', { name: 'PTT', exact: true }).waitFor({ timeout: 15_000 });
    await page.keyboard.down('Space');
    await page.getByRole('button', { name: /ON AIR/ }).waitFor({ timeout: 10_000 });
    await page.keyboard.up('Space');
    await eventually('unkeyed after the space bar', async () => (keyed(await daemon.api<Snap>('GET', '/api/state')) ? undefined : true));

    await page.keyboard.down('Space');
    await step(page.getByRole('button', { name: /ON AIR/ }).waitFor({ timeout: 10_000 }));
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await eventually('unkeyed after losing focus', async () => (keyed(await daemon.api<Snap>('GET', '/api/state')) ? undefined : true));
    await page.keyboard.up('Space');
    await page.getByRole('status').filter({ hasText: /lost focus/ }).waitFor({ timeout: 10_000 });
  });

  it('unkeys when the tab holding the transmitter closes', async () => {
    const other = await session.context.newPage();
    await openControl(other, daemon.url);
    const ptt = other.getByRole('button', { name: 'PTT', exact: true });
    await ptt.waitFor({ timeout: 15_000 });
    await eventually('transmit offered', async () => ((await ptt.getAttribute('aria-disabled')) === 'false' ? true : undefined));
    await ptt.hover();
    await other.mouse.down();
    await eventually('daemon keyed', async () => (keyed(await daemon.api<Snap>('GET', '/api/state')) ? true : undefined));
    await other.close();
    await eventually('unkeyed after the tab closed', async () => (keyed(await daemon.api<Snap>('GET', '/api/state')) ? undefined : true));
  });

  it('sends the microphone to the radio while keyed, when the radio takes transmit audio', async () => {
    const cfg = await daemon.api<Record<string, unknown>>('GET', '/api/config');
    await daemon.api('PUT', '/api/config', { ...cfg, transport: 'mock', txAudio: true, allowTx: true });
    await eventually('transmit audio offered', async () => {
      const s = await daemon.api<Snap & { audio: { tx: boolean } }>('GET', '/api/state');
      return s.connected && s.audio.tx ? true : undefined;
    }, 30_000);
    const { page } = session;
    await openControl(page, daemon.url);
    const ptt = page.getByRole('button', { name: 'PTT', exact: true });
    await ptt.waitFor({ timeout: 15_000 });
    await eventually('transmit offered', async () => ((await ptt.getAttribute('aria-disabled')) === 'false' ? true : undefined));
    // The browser's (fake) microphone, resampled and framed, reaches the radio's audio input.
    // The microphone stays open between overs, so an over that lapsed under load (see above)
    // is simply pressed again.
    const flowing = () => daemon.log().includes('transmit audio flowing from the client');
    for (let attempt = 0; attempt < 3 && !flowing(); attempt++) {
      const lapses = lapseCount();
      await ptt.hover();
      await page.mouse.down();
      await eventually(
        'transmit audio at the daemon, or a lapse',
        () => (flowing() || lapseCount() > lapses ? true : undefined),
        15_000,
      ).catch(() => undefined);
      if (!flowing()) await page.mouse.up();
    }
    await step(eventually('transmit audio at the daemon', () => (flowing() ? true : undefined), 1000));
    await page.mouse.up();
    await eventually('daemon unkeyed', async () => (keyed(await daemon.api<Snap>('GET', '/api/state')) ? undefined : true));
  });
});

