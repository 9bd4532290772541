// The FT8 panel against the daemon on its simulated radio, which hears a station calling CQ
// in every even slot (the -mock-ft8 test option): the call is decoded and listed, coloured as
// a CQ from a station already in the log; answering it is refused once as worked before, then
// a second click works it anyway and the contact sequencer starts calling; halt ends it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';
import { openControl } from './pages-helpers';

interface Snap {
  connected: boolean;
  audio: { tx: boolean };
  ft8On: boolean;
  ft8With: string;
  ft8Status: string;
  ft8TxEnabled: boolean;
  ft8TxLaneHz: number;
  ft8TxAttenDb: number;
  ft8Decodes?: { text: string; tx: boolean }[];
  txKeyed: boolean;
}

const caller = 'CQ K1ABC FN42';

let daemon: Daemon;
let session: BrowserSession;

beforeAll(async () => {
  daemon = await startDaemon({ args: ['-allow-tx', '-call', 'N0CALL', '-mock-ft8', caller] });
  // Answering needs a grid and a transmit audio path.
  const cfg = await daemon.api<Record<string, unknown>>('GET', '/api/config');
  await daemon.api('PUT', '/api/config', { ...cfg, transport: 'mock', txAudio: true, allowTx: true, myCall: 'N0CALL', myGrid: 'FN31' });
  await eventually(
    'the radio back with transmit audio',
    async () => {
      const s = await daemon.api<Snap>('GET', '/api/state');
      return s.connected && s.audio.tx ? true : undefined;
    },
    30_000,
  );
  // K1ABC is already in the log on 20 m FT8.
  await daemon.api('POST', '/api/log', { call: 'K1ABC', freqHz: 14_074_000, mode: 'FT8', rstSent: '-10', rstRcvd: '-12' });
  session = await openBrowser();
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

const state = () => daemon.api<Snap>('GET', '/api/state');

describe('FT8 panel', () => {
  it('opens on demand and switches the monitor on', async () => {
    const { page } = session;
    await openControl(page, daemon.url);
    await page.getByRole('button', { name: 'Open FT8/FT4' }).click({ timeout: 15_000 });
    const monitor = page.getByRole('button', { name: /^Monitor (on|off)$/ });
    await monitor.waitFor({ timeout: 15_000 });
    expect(await monitor.getAttribute('aria-pressed')).toBe('false');
    await monitor.click();
    await eventually('monitoring', async () => ((await state()).ft8On ? true : undefined));
    await page.getByRole('button', { name: 'Monitor on' }).waitFor({ timeout: 10_000 });
  });

  it('sets the transmit lane and the attenuation', async () => {
    const { page } = session;
    const strip = page.getByRole('slider', { name: 'Transmit lane' });
    const box = (await strip.boundingBox())!;
    // Half way across the 0..3000 Hz strip.
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await eventually('lane at 1500 Hz', async () => ((await state()).ft8TxLaneHz === 1500 ? true : undefined));
    await eventually('the strip shows the lane', async () => ((await strip.getAttribute('aria-valuenow')) === '1500' ? true : undefined));
    await page.getByRole('button', { name: 'No lane' }).click();
    await eventually('no lane', async () => ((await state()).ft8TxLaneHz === 0 ? true : undefined));
    const atten = page.getByRole('spinbutton', { name: 'Attenuation' });
    await atten.fill('6.5');
    await atten.press('Enter');
    await eventually('attenuation 6.5 dB', async () => ((await state()).ft8TxAttenDb === 6.5 ? true : undefined));
  });

  it('lists the decoded CQ, coloured as a CQ from a station worked before', async () => {
    const { page } = session;
    // The station calls from the next even slot; its decode follows that slot's end.
    const row = page.getByRole('row', { name: new RegExp(`^${caller}`) }).first();
    await row.waitFor({ timeout: 75_000 });
    const cls = (await row.getAttribute('class')) ?? '';
    expect(cls.split(' ')).toEqual(expect.arrayContaining(['ft8-cq', 'ft8-worked']));
    expect(await row.getAttribute('aria-label')).toContain('worked before');
    const s = await state();
    expect(s.ft8Decodes?.some((d) => d.text === caller && !d.tx)).toBe(true);
    await session.screenshot('ft8-decode');
  }, 90_000);

  it('answers the decode on a second click after the worked-before refusal, and the sequencer starts', async () => {
    const { page } = session;
    const row = page.getByRole('row', { name: new RegExp(`^${caller}`) }).first();
    await row.click();
    await page.getByRole('alert').filter({ hasText: 'already worked K1ABC on 20m FT8' }).waitFor({ timeout: 10_000 });
    expect((await state()).ft8With).toBe('');
    await page.getByText('click again to work them anyway').waitFor({ timeout: 5_000 });
    await page.getByRole('row', { name: new RegExp(`^${caller}`) }).first().click();
    const s = await eventually('the sequencer answering K1ABC', async () => {
      const st = await state();
      return st.ft8With === 'K1ABC' ? st : undefined;
    });
    expect(s.ft8TxEnabled).toBe(true);
    expect(s.ft8Status).toMatch(/^K1ABC: .*\(try \d\/5\)/);
    await page.getByRole('status', { name: 'FT8 status' }).filter({ hasText: 'K1ABC' }).waitFor({ timeout: 10_000 });
    await session.screenshot('ft8-answering');
  });

  it('holds and releases transmission, then halts the exchange', async () => {
    const { page } = session;
    await page.getByRole('button', { name: 'TX enabled' }).click();
    await eventually('transmission held', async () => ((await state()).ft8TxEnabled ? undefined : true));
    await page.getByRole('status', { name: 'FT8 status' }).filter({ hasText: 'TX held' }).waitFor({ timeout: 10_000 });
    await page.getByRole('button', { name: 'TX held' }).click();
    await eventually('transmission released', async () => ((await state()).ft8TxEnabled ? true : undefined));
    await page.getByRole('button', { name: 'Halt' }).click();
    await eventually('exchange halted', async () => {
      const st = await state();
      return st.ft8With === '' && !st.txKeyed ? true : undefined;
    });
    await page.getByRole('status', { name: 'FT8 status' }).filter({ hasText: 'Idle' }).waitFor({ timeout: 10_000 });
  });

  it('refuses a CQ modifier the message cannot carry, with the daemon\'s words', async () => {
    const { page } = session;
    await page.getByRole('textbox', { name: 'CQ modifier' }).fill('toolong');
    await page.getByRole('button', { name: 'Call CQ' }).click();
    await page.getByRole('alert').filter({ hasText: '"TOOLONG" does not work as a CQ modifier' }).waitFor({ timeout: 10_000 });
    expect((await state()).ft8Status).not.toContain('CQ');
  });
});
