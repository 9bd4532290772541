// The setup wizard on a daemon with no radio set up: it appears instead of the control head,
// walks through the steps, and saves a simulated radio, which the daemon then connects to.
// Opened again on the running station, its save carries the whole stored record: settings it
// does not show, and secrets it was only ever shown as "stored", survive it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';
import { openControl } from './pages-helpers';

let daemon: Daemon;
let session: BrowserSession;

beforeAll(async () => {
  daemon = await startDaemon({ unconfigured: true });
  session = await openBrowser({ width: 390, height: 844 }); // a phone held upright
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

describe('setup wizard', () => {
  it('appears on an empty configuration and saves a simulated radio', async () => {
    const before = await daemon.api<{ configured: boolean }>('GET', '/api/state');
    expect(before.configured).toBe(false);
    await daemon.api('POST', '/api/profiles', {
      action: 'save',
      name: 'Field day',
      config: { transport: 'mock', baud: 115200, audioRate: 16000, model: 'IC-705' },
    });

    const { page } = session;
    await openControl(page, daemon.url);
    await page.getByRole('heading', { name: 'Set up your radio' }).waitFor({ timeout: 15_000 });
    // Saved profiles are offered beside the choice of connection.
    await page.getByRole('region', { name: 'Saved profiles' }).getByText('IC-705, simulated').waitFor({ timeout: 10_000 });
    const next = page.getByRole('button', { name: 'Next' });
    expect(await next.isDisabled()).toBe(true); // nothing chosen yet
    await session.screenshot('setup-wizard');

    await page.getByRole('radio', { name: /Simulated radio/ }).check();
    await next.click();
    await next.click(); // the simulated radio needs nothing more
    await page.getByLabel('Your call sign').fill('g4xyz');
    await next.click();
    await page.getByRole('button', { name: 'Test the connection' }).click();
    await page.getByText(/^Connected:/).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Save and connect' }).click();

    const cfg = await eventually('configuration saved', async () => {
      const c = await daemon.api<Record<string, unknown>>('GET', '/api/config');
      return c.transport === 'mock' ? c : undefined;
    });
    expect(cfg.myCall).toBe('G4XYZ');
    // The stored defaults went back with the record.
    expect(cfg.baud).toBe(115200);
    expect(cfg.audioRate).toBe(16000);

    await eventually(
      'radio connected',
      async () => {
        const s = await daemon.api<{ configured: boolean; connected: boolean }>('GET', '/api/state');
        return s.configured && s.connected ? true : undefined;
      },
      30_000,
    );
    // The wizard gives way to the control head.
    await page.getByRole('heading', { name: 'Set up your radio' }).waitFor({ state: 'detached', timeout: 15_000 });
    await page.getByLabel('Frequency').first().waitFor({ timeout: 15_000 });
    await session.screenshot('setup-done');
  });
});

describe('setup wizard on a station already set up', () => {
  it('saves the whole record: settings it does not show and secrets it never saw survive', async () => {
    const stored = await daemon.api<Record<string, unknown>>('GET', '/api/config');
    await daemon.api('PUT', '/api/config', {
      ...stored,
      qrzUser: 'g4xyz',
      qrzPass: 'qrz-s3cret',
      lanHost: '192.0.2.7',
      lanUser: 'op',
      lanPass: 'lan-s3cret',
      lotwLocation: 'Home',
      rbn: true,
    });
    const { page } = session;
    await openControl(page, daemon.url);
    await page.getByRole('button', { name: 'Radio setup' }).click();
    const dialog = page.getByRole('dialog', { name: 'Radio setup' });
    await dialog.getByRole('heading', { name: 'Set up your radio' }).waitFor({ timeout: 15_000 });
    await dialog.getByRole('radio', { name: /Network/ }).check();
    const next = dialog.getByRole('button', { name: 'Next' });
    await next.click();
    // The stored password is shown as stored, never as its value.
    const pass = dialog.getByLabel('Password');
    expect(await pass.inputValue()).toBe('');
    expect(await pass.getAttribute('placeholder')).toMatch(/unchanged/);
    expect(await next.isDisabled()).toBe(false);
    await dialog.getByLabel("Radio's IP address").fill('192.0.2.50');
    // The stored password belongs to the stored radio: for another address it is asked again.
    await dialog.getByText('the stored password is for').waitFor();
    expect(await next.isDisabled()).toBe(true);
    await pass.fill('lan-n3w');
    await next.click();
    // Back to the simulated radio before saving, so the station keeps working.
    await dialog.getByRole('button', { name: 'Back' }).click();
    await dialog.getByRole('button', { name: 'Back' }).click();
    await dialog.getByRole('radio', { name: /Simulated radio/ }).check();
    await next.click();
    await next.click();
    await next.click();
    await dialog.getByLabel('Keep these settings as a profile').fill('Shack');
    await dialog.getByRole('button', { name: 'Save profile' }).click();
    await dialog.getByText('Profile "Shack" saved.').waitFor({ timeout: 10_000 });
    await dialog.getByRole('button', { name: 'Save and connect' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 15_000 });

    const cfg = await daemon.api<Record<string, unknown>>('GET', '/api/config');
    expect(cfg).toMatchObject({ transport: 'mock', lanHost: '192.0.2.50', lotwLocation: 'Home', rbn: true, qrzUser: 'g4xyz' });
    const backup = await daemon.api<{ radio: Record<string, unknown> }>('GET', '/api/backup');
    expect(backup.radio.qrzPass).toBe('qrz-s3cret');
    expect(backup.radio.lanPass).toBe('lan-n3w');
    const profiles = await daemon.api<{ profiles: Record<string, { transport: string; lanHost?: string }> }>('GET', '/api/profiles');
    expect(profiles.profiles.Shack).toMatchObject({ transport: 'mock', lanHost: '192.0.2.50' });
  });
});
