// The logbook page against the real daemon: a contact is added and edited through the page,
// the log is exported as ADIF and imported back without a duplicate, a contact is deleted,
// and the station's backup is downloaded and restored; the searches and pages follow.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Download, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { artifactsDir, eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

interface QSO {
  id: number;
  call: string;
  freqHz: number;
  mode: string;
  rstSent: string;
  rstRcvd: string;
  name: string;
  startedAt: string;
  qrzLog?: string;
  eqslLog?: string;
  lotwSent?: string;
}
interface LogPage {
  qsos: QSO[];
  total: number;
}

let daemon: Daemon;
let session: BrowserSession;

beforeAll(async () => {
  daemon = await startDaemon();
  session = await openBrowser();
  // This browser goes on without a password.
  await session.page.goto(daemon.url + '/404');
  await session.page.evaluate(() => localStorage.setItem('quillmoor.noPassword', '1'));
});

afterAll(async () => {
  await session?.close();
  await daemon?.stop();
});

const all = () => daemon.api<LogPage>('GET', '/api/log?all=1');

async function openLogbook(page: Page): Promise<void> {
  await page.goto(daemon.url + '/logbook');
  await page.getByRole('button', { name: 'Add contact' }).waitFor({ timeout: 15_000 });
}

function status(page: Page) {
  return page.getByRole('status', { name: 'Logbook work' });
}

// Saves what a click downloads and gives its text.
async function downloaded(page: Page, click: () => Promise<void>): Promise<{ name: string; text: string; path: string }> {
  const [dl] = (await Promise.all([page.waitForEvent('download', { timeout: 15_000 }), click()])) as [Download, void];
  const path = join(artifactsDir(), `logbook-${Date.now()}-${dl.suggestedFilename()}`);
  await dl.saveAs(path);
  return { name: dl.suggestedFilename(), text: readFileSync(path, 'utf8'), path };
}

describe('logbook', () => {
  it('is reached from the control head', async () => {
    const { page } = session;
    await page.goto(daemon.url + '/');
    await page.getByRole('link', { name: 'Logbook' }).click({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Add contact' }).waitFor({ timeout: 15_000 });
    expect(new URL(page.url()).pathname).toBe('/logbook');
    await page.getByRole('status', { name: 'Shown contacts' }).filter({ hasText: 'no contacts' }).waitFor();
  });

  it('adds a contact, taking the radio frequency and mode when left empty', async () => {
    const { page } = session;
    await openLogbook(page);
    await page.getByRole('button', { name: 'Add contact' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a contact' });
    await dialog.getByLabel('Call').fill('w1aw');
    await dialog.getByLabel('Sent', { exact: true }).fill('59');
    await dialog.getByLabel('Rcvd', { exact: true }).fill('57');
    await dialog.getByRole('button', { name: 'Log it' }).click();
    await status(page).filter({ hasText: 'Logged W1AW.' }).waitFor({ timeout: 10_000 });
    await page.getByRole('row', { name: /^W1AW / }).waitFor();
    const log = await all();
    expect(log.total).toBe(1);
    const radio = await daemon.api<{ freqHz: number; mode: string }>('GET', '/api/state');
    expect(log.qsos[0]).toMatchObject({ call: 'W1AW', rstSent: '59', rstRcvd: '57', freqHz: radio.freqHz, mode: radio.mode });
    // Logged by hand, so the upload tasks will send it.
    expect(log.qsos[0]!.qrzLog).toBeUndefined();
  });

  it('refuses a contact without a call before asking the daemon', async () => {
    const { page } = session;
    await page.getByRole('button', { name: 'Add contact' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a contact' });
    await dialog.getByRole('button', { name: 'Log it' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'A contact needs a callsign.' }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    expect((await all()).total).toBe(1);
  });

  it('edits the contact', async () => {
    const { page } = session;
    await page.getByRole('button', { name: 'Edit W1AW' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit the contact with W1AW' });
    await dialog.getByLabel('Name').fill('Hiram');
    await dialog.getByLabel('Frequency (MHz)').fill('7.030');
    await dialog.getByLabel('Mode').fill('cw');
    await dialog.getByLabel('Date (UTC)').fill('2026-12-13');
    await dialog.getByLabel('Time (UTC)').fill('21:05');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await status(page).filter({ hasText: 'Saved the contact with W1AW.' }).waitFor({ timeout: 10_000 });
    const log = await all();
    expect(log.total).toBe(1);
    expect(log.qsos[0]).toMatchObject({ call: 'W1AW', name: 'Hiram', freqHz: 7_030_000, mode: 'CW', rstSent: '59' });
    expect(Date.parse(log.qsos[0]!.startedAt)).toBe(Date.parse('2026-12-13T21:05:00Z'));
    await page.getByRole('row', { name: 'W1AW 2026-12-13 21:05' }).getByText('Hiram').waitFor();
  });

  it('exports ADIF and imports it back without a duplicate', async () => {
    const { page } = session;
    const file = await downloaded(page, () => page.getByRole('button', { name: 'Export ADIF' }).click());
    expect(file.name).toBe('quillmoor.adi');
    expect(file.text).toContain('<call:4>W1AW');
    expect(file.text).toContain('<name:5>Hiram');
    await page.getByLabel('ADIF file to import').setInputFiles(file.path);
    await status(page).filter({ hasText: '0 imported, 1 already in the log.' }).waitFor({ timeout: 15_000 });
    expect((await all()).total).toBe(1);
  });

  it('imports new contacts, marked never to upload unless asked', async () => {
    const { page } = session;
    const adif =
      '<adif_ver:5>3.1.4 <eoh>\n' +
      '<call:5>K1ABC <freq:6>14.074 <mode:3>FT8 <qso_date:8>20261201 <time_on:4>1200 <eor>\n' +
      '<call:5>K2XYZ <freq:6>14.074 <mode:3>FT8 <qso_date:8>20261201 <time_on:4>1300 <eor>\n';
    await page.getByLabel('ADIF file to import').setInputFiles({ name: 'two.adi', mimeType: 'text/plain', buffer: Buffer.from(adif) });
    await status(page).filter({ hasText: 'two.adi: 2 imported, 0 already in the log.' }).waitFor({ timeout: 15_000 });
    const k1 = (await all()).qsos.find((q) => q.call === 'K1ABC')!;
    expect(k1).toMatchObject({ qrzLog: 'skip', eqslLog: 'skip', lotwSent: 'skip' });
    await page.getByRole('row', { name: /^K1ABC / }).getByLabel('QRZ Logbook: never sent (imported or restored)').waitFor();

    const fresh = '<adif_ver:5>3.1.4 <eoh>\n<call:5>K3FRE <freq:6>14.074 <mode:3>FT8 <qso_date:8>20261202 <time_on:4>1200 <eor>\n';
    await page.getByLabel('Upload the imported contacts to the log services too').check();
    await page.getByLabel('ADIF file to import').setInputFiles({ name: 'fresh.adi', mimeType: 'text/plain', buffer: Buffer.from(fresh) });
    await status(page).filter({ hasText: 'fresh.adi: 1 imported' }).waitFor({ timeout: 15_000 });
    const k3 = (await all()).qsos.find((q) => q.call === 'K3FRE')!;
    expect(k3.qrzLog).toBeUndefined();
    await page.getByRole('row', { name: /^K3FRE / }).getByLabel('QRZ Logbook: not sent yet').waitFor();
  });

  it('reports a file that holds no contacts with the daemon\'s words', async () => {
    const { page } = session;
    await page.getByLabel('ADIF file to import').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('just some notes') });
    await status(page).filter({ hasText: 'ADIF import: no contacts found in that file; is it ADIF?' }).waitFor({ timeout: 15_000 });
    expect((await all()).total).toBe(4);
  });

  it('searches and pages', async () => {
    const { page } = session;
    await page.getByRole('searchbox', { name: 'Search the log' }).fill('k1');
    await page.getByRole('button', { name: 'Search' }).click();
    await page.getByRole('status', { name: 'Shown contacts' }).filter({ hasText: '1–1 of 1' }).waitFor({ timeout: 10_000 });
    await page.getByRole('button', { name: 'Clear' }).click();
    await page.getByLabel('Contacts per page').selectOption('25');
    await page.getByRole('status', { name: 'Shown contacts' }).filter({ hasText: '1–4 of 4' }).waitFor({ timeout: 10_000 });
    await page.getByLabel('Band').selectOption('40m');
    await page.getByRole('button', { name: 'Search' }).click();
    await page.getByRole('status', { name: 'Shown contacts' }).filter({ hasText: '1–1 of 1' }).waitFor({ timeout: 10_000 });
    await page.getByRole('row', { name: /^W1AW / }).waitFor();
    await page.getByRole('button', { name: 'Clear' }).click();
    await page.getByRole('status', { name: 'Shown contacts' }).filter({ hasText: '1–4 of 4' }).waitFor({ timeout: 10_000 });
    expect(await page.getByRole('button', { name: 'Older' }).isDisabled()).toBe(true);
  });

  it('downloads a backup and restores it: nothing doubles, a deleted contact comes back', async () => {
    const { page } = session;
    const backup = await downloaded(page, () => page.getByRole('button', { name: 'Download backup' }).click());
    expect(backup.name).toMatch(/^quillmoor-backup-\d{8}\.json$/);
    const doc = JSON.parse(backup.text) as { quillmoorBackup: number; qsos: QSO[] };
    expect(doc.quillmoorBackup).toBe(1);
    expect(doc.qsos.map((q) => q.call).sort()).toEqual(['K1ABC', 'K2XYZ', 'K3FRE', 'W1AW']);

    await page.getByRole('button', { name: 'Delete K2XYZ' }).click();
    await page.getByRole('button', { name: 'Really delete K2XYZ' }).click();
    await status(page).filter({ hasText: 'Deleted the contact with K2XYZ.' }).waitFor({ timeout: 10_000 });
    expect((await all()).qsos.map((q) => q.call)).not.toContain('K2XYZ');

    await page.getByLabel('Backup file to restore').setInputFiles(backup.path);
    await status(page).filter({ hasText: /1 contacts added, 3 already in the log/ }).waitFor({ timeout: 15_000 });
    const after = await all();
    expect(after.qsos.map((q) => q.call).sort()).toEqual(['K1ABC', 'K2XYZ', 'K3FRE', 'W1AW']);
    await eventually('the list shows the restored contact', async () =>
      (await page.getByRole('row', { name: /^K2XYZ / }).count()) === 1 ? true : undefined,
    );
  });

  it('refuses a file that is not a backup', async () => {
    const { page } = session;
    await page.getByLabel('Backup file to restore').setInputFiles({ name: 'x.json', mimeType: 'application/json', buffer: Buffer.from('{"hello":1}') });
    await status(page).filter({ hasText: 'Restore: that is not a Quillmoor backup file' }).waitFor({ timeout: 15_000 });
  });

  it('exports Cabrillo', async () => {
    const { page } = session;
    const file = await downloaded(page, () => page.getByRole('button', { name: 'Export Cabrillo' }).click());
    expect(file.name).toBe('quillmoor.cbr');
    expect(file.text.startsWith('START-OF-LOG: 3.0\n')).toBe(true);
  });

  it('shows why a log service cannot run', async () => {
    const { page } = session;
    await page.getByRole('button', { name: 'Pull history' }).click();
    await status(page).filter({ hasText: /^History pull: / }).waitFor({ timeout: 15_000 });
    expect(await status(page).textContent()).toContain('LoTW login or a QRZ Logbook API key');
  });
});
