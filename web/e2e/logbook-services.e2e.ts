// The logbook's outside services against the real daemon, which reaches them at loopback
// stand-ins: a callbook look-up fills in a contact (and says plainly when the look-up is not
// set up, the call is unknown, or the service failed); the POTA spots appear, a click tunes
// the radio to one in its mode, and a self-spot goes out only after the operator has read
// what it will say.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

interface Snap {
  connected: boolean;
  freqHz: number;
  mode: string;
}

let daemon: Daemon;
let session: BrowserSession;

const spots = [
  {
    activator: 'k1abc',
    frequency: '14062',
    mode: 'CW',
    reference: 'K-0001',
    name: 'Acadia National Park',
    locationDesc: 'US-ME',
    comments: 'QRP',
    spotTime: '2026-12-14T01:00:00',
  },
  {
    activator: 'VE3XYZ',
    frequency: ' 7185.5 ',
    mode: 'SSB',
    reference: 'VE-0123',
    name: 'Algonquin',
    locationDesc: 'CA-ON',
    comments: '',
    spotTime: '2026-12-14T01:02:00',
  },
  // No usable frequency: the daemon leaves it out.
  { activator: 'N0BAD', frequency: '', mode: 'CW', reference: 'K-9999', name: 'Nowhere', locationDesc: '', comments: '', spotTime: '' },
];

beforeAll(async () => {
  daemon = await startDaemon({ args: ['-call', 'N0CALL'] });
  daemon.services.data.potaSpots = spots;
  daemon.services.data.user = 'n0call';
  daemon.services.data.pass = 'hunter2';
  daemon.services.data.callbook = {
    W1AW: { fname: 'Hiram Percy', name: 'Maxim', state: 'CT', country: 'United States', grid: 'FN31pr' },
  };
  daemon.services.data.brokenCalls.add('K0BRK');
  await eventually('the simulated radio', async () => ((await state()).connected ? true : undefined), 30_000);
  session = await openBrowser();
  // This browser goes on without a password.
  await session.page.goto(daemon.url + '/404');
  await session.page.evaluate(() => localStorage.setItem('quillmoor.noPassword', '1'));
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

const state = () => daemon.api<Snap>('GET', '/api/state');

async function openLogbook(page: Page): Promise<void> {
  await page.goto(daemon.url + '/logbook');
  await page.getByRole('button', { name: 'Add contact' }).waitFor({ timeout: 15_000 });
}

async function setQRZLogin(user: string, pass: string): Promise<void> {
  const cfg = await daemon.api<Record<string, unknown>>('GET', '/api/config');
  await daemon.api('PUT', '/api/config', { ...cfg, transport: 'mock', myCall: 'N0CALL', qrzUser: user, qrzPass: pass });
}

async function lookUp(page: Page, call: string) {
  const panel = page.getByRole('region', { name: 'Callbook' });
  await panel.getByLabel('Call to look up').fill(call);
  await panel.getByRole('button', { name: 'Look up' }).click();
  return panel;
}

describe('callbook', () => {
  it('says the look-up is not set up while no QRZ login is stored, without asking the service', async () => {
    const { page } = session;
    await openLogbook(page);
    const panel = await lookUp(page, 'W1AW');
    await panel
      .getByRole('alert')
      .filter({ hasText: 'Callbook look-ups are not set up: QRZ lookups need your QRZ username and password' })
      .waitFor({ timeout: 10_000 });
    expect(daemon.services.requests.filter((r) => r.path.startsWith('/qrz/'))).toEqual([]);
  });

  it('shows a call’s entry', async () => {
    await setQRZLogin('n0call', 'hunter2');
    const { page } = session;
    const panel = await lookUp(page, ' w1aw ');
    const answer = panel.getByLabel('Callbook name');
    await answer.filter({ hasText: 'Hiram Percy Maxim' }).waitFor({ timeout: 10_000 });
    expect(await panel.getByLabel('Callbook grid').textContent()).toBe('FN31pr');
    const asked = daemon.services.requests.filter((r) => r.path.startsWith('/qrz/')).map((r) => new URL(r.path, 'http://x').searchParams);
    expect(asked.some((q) => q.get('username') === 'n0call' && q.get('password') === 'hunter2')).toBe(true);
    expect(asked.some((q) => q.get('callsign') === 'W1AW')).toBe(true);
  });

  it('tells an unknown call from a failing service', async () => {
    const { page } = session;
    let panel = await lookUp(page, 'K9ZZZ');
    await panel.getByRole('alert', { name: 'Callbook answer' }).filter({ hasText: 'K9ZZZ is not in the callbook.' }).waitFor({ timeout: 10_000 });
    panel = await lookUp(page, 'K0BRK');
    await panel
      .getByRole('alert', { name: 'Callbook answer' })
      .filter({ hasText: 'The callbook service failed (qrz: Database temporarily unavailable); try again later.' })
      .waitFor({ timeout: 10_000 });
    expect(await panel.getByRole('alert', { name: 'Callbook answer' }).textContent()).not.toContain('not in the callbook');
  });

  it('fills in a new contact’s name and grid, keeping what was typed', async () => {
    const { page } = session;
    await page.getByRole('button', { name: 'Add contact' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a contact' });
    await dialog.getByLabel('Call').fill('w1aw');
    await dialog.getByLabel('State').fill('MA');
    await dialog.getByRole('button', { name: 'Look up' }).click();
    await dialog.getByRole('status', { name: 'Callbook look-up' }).filter({ hasText: 'Filled in from the callbook entry of W1AW.' }).waitFor({ timeout: 10_000 });
    expect(await dialog.getByLabel('Name').inputValue()).toBe('Hiram Percy Maxim');
    expect(await dialog.getByLabel('Grid').inputValue()).toBe('FN31PR');
    expect(await dialog.getByLabel('QTH').inputValue()).toBe('United States');
    expect(await dialog.getByLabel('State').inputValue()).toBe('MA');
    await dialog.getByRole('button', { name: 'Log it' }).click();
    await eventually('the contact in the log', async () => {
      const log = await daemon.api<{ qsos: { call: string; name: string; grid?: string }[] }>('GET', '/api/log?all=1');
      return log.qsos.find((q) => q.call === 'W1AW' && q.name === 'Hiram Percy Maxim' && q.grid === 'FN31PR');
    });
  });
});

describe('Parks on the Air', () => {
  it('lists the activators with a usable frequency', async () => {
    const { page } = session;
    await openLogbook(page);
    const table = page.getByRole('table', { name: 'POTA spots' });
    await table.getByRole('row', { name: 'K1ABC in K-0001 on 14.062.000 CW' }).waitFor({ timeout: 15_000 });
    await table.getByRole('row', { name: 'VE3XYZ in VE-0123 on 7.185.500 SSB' }).waitFor();
    expect(await table.getByRole('row', { name: /N0BAD/ }).count()).toBe(0);
    // Narrowed to one band.
    await page.getByLabel('Show spots on').selectOption('40m');
    await table.getByRole('row', { name: /K1ABC/ }).waitFor({ state: 'detached' });
    await table.getByRole('row', { name: /VE3XYZ/ }).waitFor();
    await page.getByLabel('Show spots on').selectOption('');
  });

  it('tunes the radio to a spot in its mode', async () => {
    const { page } = session;
    await page.getByText('Click a spot to tune the radio to it.').waitFor({ timeout: 15_000 });
    await page.getByRole('row', { name: 'VE3XYZ in VE-0123 on 7.185.500 SSB' }).click();
    await eventually('the radio on the spot', async () => {
      const s = await state();
      return s.freqHz === 7_185_500 && s.mode === 'LSB' ? s : undefined;
    });
    await page.getByRole('status', { name: 'Radio frequency' }).filter({ hasText: '7.185.500 LSB' }).waitFor({ timeout: 10_000 });
    await page.getByRole('row', { name: 'K1ABC in K-0001 on 14.062.000 CW' }).click();
    await eventually('the radio on the CW spot', async () => {
      const s = await state();
      return s.freqHz === 14_062_000 && s.mode === 'CW' ? s : undefined;
    });
  });

  it('refuses a self-spot without a park reference', async () => {
    const { page } = session;
    const form = page.getByRole('form', { name: 'Spot yourself' });
    await form.getByRole('button', { name: 'Self-spot…' }).click();
    await page.getByRole('alert').filter({ hasText: 'Give the park reference' }).waitFor();
    await form.getByLabel('Park reference').fill('Acadia');
    await form.getByRole('button', { name: 'Self-spot…' }).click();
    await page.getByRole('alert').filter({ hasText: 'ACADIA is not a park reference' }).waitFor();
    expect(daemon.services.requests.filter((r) => r.path === '/pota/spot')).toEqual([]);
  });

  it('posts a self-spot after showing what it will say', async () => {
    const { page } = session;
    const form = page.getByRole('form', { name: 'Spot yourself' });
    await form.getByLabel('Park reference').fill('k-0001');
    await form.getByLabel('Spot comment').fill('CQ on the hour');
    await form.getByRole('button', { name: 'Self-spot…' }).click();
    const confirm = page.getByRole('group', { name: 'Confirm the self-spot' });
    await confirm.waitFor();
    expect(await confirm.textContent()).toContain('Post N0CALL in K-0001 on 14.062.000 CW (“CQ on the hour”) to the POTA spot list?');
    // Nothing went out yet.
    expect(daemon.services.requests.filter((r) => r.path === '/pota/spot')).toEqual([]);
    await confirm.getByRole('button', { name: 'Post the spot' }).click();
    await page
      .getByRole('status', { name: 'Self-spot result' })
      .filter({ hasText: 'Spotted N0CALL in K-0001 on 14.062.000 CW.' })
      .waitFor({ timeout: 15_000 });
    const posted = daemon.services.requests.filter((r) => r.path === '/pota/spot');
    expect(posted).toHaveLength(1);
    expect(JSON.parse(posted[0]!.body)).toEqual({
      activator: 'N0CALL',
      comments: 'CQ on the hour',
      frequency: '14062.0',
      mode: 'CW',
      reference: 'K-0001',
      spotter: 'N0CALL',
    });
  });

  it('posts nothing when the operator cancels', async () => {
    const { page } = session;
    const form = page.getByRole('form', { name: 'Spot yourself' });
    await form.getByRole('button', { name: 'Self-spot…' }).click();
    const confirm = page.getByRole('group', { name: 'Confirm the self-spot' });
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'detached' });
    expect(daemon.services.requests.filter((r) => r.path === '/pota/spot')).toHaveLength(1);
    await session.screenshot('logbook-services');
  });
});
