// Who hears this station, in the FT8 panel, against the real daemon: with PSK Reporter and
// decode sharing switched on, the daemon asks the (loopback stand-in) services, and the panel
// lists the receivers PSK Reporter names, the stations the decode-sharing service says heard
// us, and places them all on its map.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';
import { openControl } from './pages-helpers';

interface Snap {
  connected: boolean;
  pskOn?: boolean;
  pskSpots?: { receiver: string }[];
}

let daemon: Daemon;
let session: BrowserSession;
const nowSec = Math.floor(Date.now() / 1000);

beforeAll(async () => {
  daemon = await startDaemon({ args: ['-call', 'N0CALL'] });
  daemon.services.data.pskReports = [
    { receiverCallsign: 'DL1ABC', receiverLocator: 'JO62qm', frequency: 14_075_512, mode: 'FT8', sNR: -14, flowStartSeconds: nowSec - 600 },
    { receiverCallsign: 'G4XYZ', receiverLocator: 'IO91', frequency: 14_075_600, mode: 'FT8', sNR: -3, flowStartSeconds: nowSec - 120 },
  ];
  daemon.services.data.heard = {
    call: 'N0CALL',
    heard: [{ receiver: 'K1ABC', grid: 'FN42', band: '20m', mode: 'FT8', snr: -7, at: new Date((nowSec - 300) * 1000).toISOString() }],
  };
  daemon.services.data.map = { stations: [{ call: 'JA1XYZ', grid: 'PM95' }, { call: 'K1ABC', grid: 'FN42' }] };
  const cfg = await daemon.api<Record<string, unknown>>('GET', '/api/config');
  await daemon.api('PUT', '/api/config', { ...cfg, transport: 'mock', myCall: 'N0CALL', myGrid: 'FN31', pskReporter: true, reporter: true });
  session = await openBrowser();
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

const state = () => daemon.api<Snap>('GET', '/api/state');

describe('who hears us', () => {
  it('asks PSK Reporter for our own call', async () => {
    const s = await eventually(
      'PSK Reporter receivers in the snapshot',
      async () => {
        const s = await state();
        return s.pskOn && (s.pskSpots?.length ?? 0) === 2 ? s : undefined;
      },
      30_000,
    );
    // Newest (last in the answer) first.
    expect(s.pskSpots!.map((p) => p.receiver)).toEqual(['G4XYZ', 'DL1ABC']);
    const asked = daemon.services.requests.filter((r) => r.path.startsWith('/psk/query'));
    expect(new URL(asked[0]!.path, 'http://x').searchParams.get('senderCallsign')).toBe('N0CALL');
  });

  it('lists and maps the receivers in the FT8 panel', async () => {
    const { page } = session;
    await openControl(page, daemon.url);
    await page.getByRole('button', { name: 'Open FT8/FT4' }).click({ timeout: 15_000 });
    const psk = page.getByRole('table', { name: 'Heard by, from PSK Reporter' });
    await psk.waitFor({ timeout: 15_000 });
    const rows = psk.getByRole('row');
    // The header, then the newest first.
    await eventually('both receivers', async () => ((await rows.count()) === 3 ? true : undefined));
    expect(await rows.nth(1).getAttribute('aria-label')).toBe('G4XYZ in IO91');
    const dl = await rows.nth(2).innerText();
    expect(dl).toContain('DL1ABC');
    expect(dl).toContain('JO62');
    expect(dl).toContain('20m');
    expect(dl).toContain('-14');
    expect(dl).toMatch(/\d+ km/);
    expect(dl).toMatch(/1\d min/);

    const shared = page.getByRole('table', { name: 'Heard by, from shared decodes' });
    await shared.getByRole('row', { name: 'K1ABC in FN42' }).waitFor({ timeout: 15_000 });
    const heardAsked = daemon.services.requests.filter((r) => r.path.startsWith('/reporter/heard.json'));
    expect(heardAsked[0]!.path).toBe('/reporter/heard.json?call=N0CALL');

    // DL1ABC, G4XYZ, K1ABC (heard and on the map, placed once) and JA1XYZ from the map.
    await page.getByRole('img', { name: 'Map of 4 stations that heard us' }).waitFor({ timeout: 15_000 });
    await session.screenshot('ft8-heard');
  });

  it('says so when PSK Reporter and decode sharing are off', async () => {
    const { page } = session;
    const cfg = await daemon.api<Record<string, unknown>>('GET', '/api/config');
    await daemon.api('PUT', '/api/config', { ...cfg, transport: 'mock', pskReporter: false, reporter: false });
    await page.getByText('PSK Reporter is off. Switch it on in Settings').waitFor({ timeout: 20_000 });
    expect((await state()).pskSpots).toBeUndefined();
    // The shared list is asked again within a minute; a reload asks at once.
    await page.reload();
    await page.getByRole('status', { name: 'Shared decodes status' }).filter({ hasText: 'the Quillmoor Reporter is off; turn it on in Settings' }).waitFor({ timeout: 20_000 });
  });
});
