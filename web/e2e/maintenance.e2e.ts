// The maintenance page against the real daemon: it shows the running build, checks for a newer
// one (a development build finds none and asks no server), saves the diagnostics archive that
// the daemon builds, and quits the daemon, after which the page says it has stopped.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

const PASSWORD = 'maintenance-e2e';

let daemon: Daemon;
let session: BrowserSession;
const saveDir = mkdtempSync(join(tmpdir(), 'quillmoor-maint-e2e-'));

beforeAll(async () => {
  daemon = await startDaemon();
  await daemon.api('POST', '/api/password', { current: '', next: PASSWORD });
  session = await openBrowser();
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
  rmSync(saveDir, { recursive: true, force: true });
});

describe('maintenance page', () => {
  it('checks for updates, saves the diagnostics archive and quits the daemon', async () => {
    const { page } = session;
    await page.goto(daemon.url + '/maintenance');
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Log in' }).click();

    const version = page.getByLabel('Running build');
    await eventually('version shown', async () => ((await version.textContent()) !== '…' ? true : undefined));
    expect(await version.textContent()).toMatch(/^\d+\.\d+\.\d+\+[0-9a-f]{7}$/);

    const updates = page.getByRole('region', { name: 'Updates' });
    await updates.getByRole('button', { name: 'Check for updates' }).click();
    await updates.getByText('No newer build is published; this one is up to date.').waitFor({ timeout: 15_000 });
    expect(await updates.getByRole('button', { name: /^Install/ }).count()).toBe(0);

    const diag = page.getByRole('region', { name: 'Diagnostics' });
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 30_000 }),
      diag.getByRole('button', { name: 'Download diagnostics' }).click(),
    ]);
    const name = download.suggestedFilename();
    expect(name).toMatch(/^quillmoor-diagnostics-\d{8}-\d{4}\.zip$/);
    const file = join(saveDir, name);
    await download.saveAs(file);
    await diag.getByText(`Saved ${name}.`).waitFor({ timeout: 10_000 });
    // Info-ZIP reads it as a whole archive, with the daemon's members in their order.
    execFileSync('unzip', ['-tq', file]);
    const members = execFileSync('unzip', ['-Z1', file]).toString().trim().split('\n');
    expect(members.slice(0, 6)).toEqual([
      'version.txt',
      'state.json',
      'meters.json',
      'config.json',
      'radio-report.json',
      'quillmoor.log',
    ]);
    expect(readFileSync(file).subarray(0, 4)).toEqual(Buffer.from([0x50, 0x4b, 0x03, 0x04]));
    await session.screenshot('maintenance');

    const quit = page.getByRole('region', { name: 'Quit' });
    await quit.getByRole('button', { name: 'Quit…' }).click();
    // Nothing happens before the operator confirms.
    expect((await fetch(daemon.url + '/api/health')).ok).toBe(true);
    await quit.getByRole('button', { name: 'Quit Quillmoor' }).click();
    await quit.getByText(/Quillmoor has stopped/).waitFor({ timeout: 40_000 });
    await eventually('daemon gone', async () => {
      try {
        await fetch(daemon.url + '/api/health');
        return undefined;
      } catch {
        return true;
      }
    });
    expect(daemon.log()).toContain('quit requested from the interface');
  });
});
