// The control head against the daemon on its simulated radio: what an operator does first
// (set a password, log in), then tuning from the display, the scope, the mode and band
// buttons, presets and a CW macro, each checked against what the daemon itself reports.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

interface Snap {
  freqHz: number;
  mode: string;
  band: string;
  scope: { startHz: number; endHz: number };
}

async function openControlHead(daemon: Daemon, session: BrowserSession): Promise<void> {
  const { page } = session;
  await page.goto(daemon.url + '/');
  // A fresh daemon has no password: this browser chooses to go on without one.
  await page.getByRole('button', { name: 'Not now' }).click({ timeout: 15_000 });
  await page.getByRole('status', { name: 'Connection to the daemon' }).filter({ hasText: 'Live' }).waitFor({ timeout: 15_000 });
  await page.getByRole('spinbutton', { name: 'Frequency' }).waitFor();
}

async function state(daemon: Daemon): Promise<Snap> {
  return daemon.api<Snap>('GET', '/api/state');
}

// The frequency the display shows, read as a person reads it.
async function shownHz(session: BrowserSession): Promise<number> {
  const text = await session.page.getByRole('spinbutton', { name: 'Frequency' }).textContent();
  return Number((text ?? '').replace(/\D/g, ''));
}

describe('first password and login', () => {
  let daemon: Daemon;
  let first: BrowserSession;
  let second: BrowserSession;
  beforeAll(async () => {
    daemon = await startDaemon();
    first = await openBrowser();
    second = await openBrowser();
  });
  afterAll(async () => {
    await first?.close();
    await second?.close();
    await daemon?.stop();
  });

  it('offers a password on a fresh daemon, sets it and goes on logged in', async () => {
    const { page } = first;
    await page.goto(daemon.url + '/');
    await page.getByRole('heading', { name: 'Welcome to Quillmoor' }).waitFor({ timeout: 15_000 });
    await first.screenshot('first-password');
    await page.getByLabel('New password', { exact: true }).fill('short');
    await page.getByText('At least 6 characters.').waitFor();
    await page.getByLabel('New password', { exact: true }).fill('kilowatt-73');
    await page.getByLabel('New password again').fill('kilowatt-73');
    await page.getByRole('button', { name: 'Set password' }).click();
    await page.getByRole('status', { name: 'Connection to the daemon' }).filter({ hasText: 'Live' }).waitFor({ timeout: 15_000 });
    expect(await daemon.api('GET', '/api/auth')).toEqual({ required: true, authenticated: false });
    await expect(page.getByRole('button', { name: 'Log out' }).isVisible()).resolves.toBe(true);
  });

  it('asks another browser for the password and refuses a wrong one', async () => {
    const { page } = second;
    await page.goto(daemon.url + '/');
    await page.getByRole('button', { name: 'Log in' }).waitFor({ timeout: 15_000 });
    await second.screenshot('login');
    await page.getByLabel('Password').fill('kilowatt-74');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('alert').filter({ hasText: 'wrong password' }).waitFor({ timeout: 15_000 });
    await page.getByLabel('Password').fill('kilowatt-73');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('status', { name: 'Connection to the daemon' }).filter({ hasText: 'Live' }).waitFor({ timeout: 15_000 });
  });

  it('logs out back to the login screen, and the old session no longer opens the API', async () => {
    const { page, context } = second;
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByRole('button', { name: 'Log in' }).waitFor({ timeout: 15_000 });
    const cookies = await context.cookies(daemon.url);
    const cookie = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
    await expect(daemon.api('GET', '/api/state', undefined, cookie)).rejects.toThrow(/401/);
  });
});

describe('operating the simulated radio', () => {
  let daemon: Daemon;
  let session: BrowserSession;
  beforeAll(async () => {
    daemon = await startDaemon({ args: ['-allow-tx', '-call', 'N0CALL'] });
    session = await openBrowser();
    await openControlHead(daemon, session);
  });
  afterAll(async () => {
    await session?.close();
    await daemon?.stop();
  });

  it('shows the frequency that /api/state reports', async () => {
    const want = (await eventually('a frequency from the radio', async () => {
      const s = await state(daemon);
      return s.freqHz > 0 ? s : undefined;
    })).freqHz;
    await eventually('the display to match', async () => ((await shownHz(session)) === want ? true : undefined));
    await session.screenshot('control-head');
  });

  it('tunes to where the scope is clicked', async () => {
    const { page } = session;
    // Wait for sweeps to be drawn so the scope knows its edges.
    const fall = page.locator('canvas.fall-canvas');
    await eventually('sweeps on the waterfall', async () => (Number(await fall.getAttribute('data-rows')) > 2 ? true : undefined));
    const before = await state(daemon);
    const { startHz, endHz } = before.scope;
    const stack = page.getByRole('slider', { name: 'Click to tune' });
    const box = (await stack.boundingBox())!;
    await stack.click({ position: { x: box.width * 0.25, y: box.height * 0.5 } });
    // USB snaps to 100 Hz.
    const want = Math.round((startHz + 0.25 * (endHz - startHz)) / 100) * 100;
    const got = await eventually('the radio to tune', async () => {
      const s = await state(daemon);
      return s.freqHz !== before.freqHz ? s.freqHz : undefined;
    });
    // A pixel of the scope is worth (span / width) Hz; the click lands within one.
    expect(Math.abs(got - want)).toBeLessThanOrEqual(Math.ceil((endHz - startHz) / box.width) + 100);
    expect(got % 100).toBe(0);
    await eventually('the display to follow', async () => ((await shownHz(session)) === got ? true : undefined));
  });

  it('changes mode and band, and the snapshot follows', async () => {
    const { page } = session;
    await page.getByRole('group', { name: 'Mode' }).getByRole('button', { name: 'CW', exact: true }).click();
    await eventually('mode CW', async () => ((await state(daemon)).mode === 'CW' ? true : undefined));
    const cw = page.getByRole('group', { name: 'Mode' }).getByRole('button', { name: 'CW', exact: true });
    await eventually('the CW button lit', async () => ((await cw.getAttribute('aria-pressed')) === 'true' ? true : undefined));
    await page.getByRole('navigation', { name: 'Bands' }).getByRole('button', { name: '40m' }).click();
    const s = await eventually('band 40m', async () => {
      const st = await state(daemon);
      return st.band === '40m' ? st : undefined;
    });
    expect(s.freqHz).toBeGreaterThanOrEqual(7_000_000);
    expect(s.freqHz).toBeLessThanOrEqual(7_300_000);
    await eventually('the display on 40m', async () => ((await shownHz(session)) === s.freqHz ? true : undefined));
    const forty = page.getByRole('navigation', { name: 'Bands' }).getByRole('button', { name: '40m' });
    await eventually('the 40m button lit', async () => ((await forty.getAttribute('aria-pressed')) === 'true' ? true : undefined));
  });

  it('tunes by the keyboard and by a typed frequency', async () => {
    const { page } = session;
    const display = page.getByRole('spinbutton', { name: 'Frequency' });
    const start = (await state(daemon)).freqHz;
    // Pick the kHz digit as the step, then one step up with the arrow key.
    const digits = display.locator('.freq-digit');
    const count = await digits.count();
    await digits.nth(count - 4).click();
    await display.focus();
    await page.keyboard.press('ArrowUp');
    await eventually('one kHz up', async () => ((await state(daemon)).freqHz === start + 1000 ? true : undefined));
    await page.keyboard.type('14.0255');
    await page.keyboard.press('Enter');
    await eventually('the typed frequency', async () => ((await state(daemon)).freqHz === 14_025_500 ? true : undefined));
  });

  it('adds a preset and recalls it', async () => {
    const { page } = session;
    const here = await state(daemon);
    await page.getByLabel('Preset name').fill('Net on 20');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    const list = page.getByRole('list', { name: 'Preset list' });
    await list.getByText('Net on 20').waitFor({ timeout: 15_000 });
    // The entry carries the frequency it was added at.
    const digits = here.freqHz.toString();
    const entry = (await list.getByRole('button', { name: /^Net on 20/ }).textContent()) ?? '';
    expect(entry.replace(/\D/g, '').endsWith(digits)).toBe(true);
    // Go elsewhere, then back through the preset.
    await page.getByRole('navigation', { name: 'Bands' }).getByRole('button', { name: '15m' }).click();
    await eventually('band 15m', async () => ((await state(daemon)).band === '15m' ? true : undefined));
    await list.getByRole('button', { name: /^Net on 20/ }).click();
    const back = await eventually('the preset recalled', async () => {
      const s = await state(daemon);
      return s.freqHz === here.freqHz ? s : undefined;
    });
    expect(back.mode).toBe(here.mode);
    await session.screenshot('presets');
  });

  it('sends a CW macro with both calls filled in', async () => {
    const { page } = session;
    await page.getByLabel('Their call').fill('dl1abc');
    await page.getByRole('group', { name: 'Macros' }).getByRole('button', { name: 'Answer' }).click();
    await eventually('the daemon to send the macro', () =>
      /msg="sending CW" message="DL1ABC DE N0CALL N0CALL K"/.test(daemon.log()) ? true : undefined,
    );
    await session.screenshot('cw-sent');
  });
});
