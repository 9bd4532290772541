// The remote-access page against the real daemon. A host name is refused until a password is
// set; Tailscale's state and its refusal to issue a certificate are shown as the daemon reads
// them from a stand-in `tailscale` program; an enrolment that the naming service refuses shows
// the service's reason. Then the server moves to HTTPS with its own certificate and the page
// follows it there, the live channel works over wss and the rigctld bridge answers Hamlib's
// rigctl on the port set on the page; last, certificate files picked in the file browser are
// what openssl's client is served.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { artifactsDir, eventually, freePort, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

const PASSWORD = 'remote-e2e';
const TAILNET_NAME = 'shack.tail1a2b3c.ts.net';
const REFUSAL = 'enrolment is closed for this test';

let daemon: Daemon;
let session: BrowserSession;
let context: BrowserContext;
let page: Page;
let naming: Server;
const namingPaths: string[] = [];
const pageErrors: string[] = [];
const binDir = mkdtempSync(join(tmpdir(), 'quillmoor-remote-e2e-'));
let port = 0;

// Tailscale is no Debian package: a stand-in answers the two commands the daemon runs, running
// with a name and refusing certificates as a tailnet without HTTPS does.
const fakeTailscale = `#!/bin/sh
case "$1" in
status) printf '%s\\n' '{"BackendState":"Running","Self":{"DNSName":"${TAILNET_NAME}.","Online":true}}' ;;
cert) echo 'error: your Tailscale account does not support getting TLS certs (enableHTTPS is off)' >&2; exit 1 ;;
*) exit 2 ;;
esac
`;

// The addresses the daemon would publish: without one it cannot enrol at all.
function hasLanAddress(): boolean {
  return Object.values(networkInterfaces())
    .flat()
    .some((a) => a && a.family === 'IPv4' && !a.internal && !a.address.startsWith('169.254.'));
}

// The certificate a TLS client is served at the daemon's address, as openssl prints it.
function servedCertificate(): string {
  const chain = execFileSync('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-servername', 'localhost'], {
    input: '',
    timeout: 10_000,
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  return execFileSync('openssl', ['x509', '-noout', '-subject', '-ext', 'subjectAltName'], {
    input: chain,
    timeout: 10_000,
  }).toString();
}

async function logInIfAsked(p: Page): Promise<void> {
  const pw = p.getByLabel('Password', { exact: true });
  const ready = p.getByRole('heading', { name: 'Remote access' });
  await pw.or(ready).first().waitFor({ timeout: 15_000 });
  if (await pw.isVisible()) {
    await pw.fill(PASSWORD);
    await p.getByRole('button', { name: 'Log in' }).click();
  }
  await ready.waitFor({ timeout: 15_000 });
}

beforeAll(async () => {
  const tailscale = join(binDir, 'tailscale');
  writeFileSync(tailscale, fakeTailscale);
  chmodSync(tailscale, 0o755);
  naming = createServer((req, res) => {
    namingPaths.push(req.url ?? '');
    req.resume();
    req.on('end', () => {
      res.writeHead(403, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: REFUSAL }));
    });
  });
  await new Promise<void>((ok) => naming.listen(0, '127.0.0.1', ok));
  const addr = naming.address();
  const namingURL = `http://127.0.0.1:${addr && typeof addr === 'object' ? addr.port : 0}`;
  daemon = await startDaemon({
    env: { PATH: `${binDir}:${process.env.PATH ?? '/usr/bin:/bin'}`, QUILLNAME_SERVICE: namingURL },
  });
  port = Number(new URL(daemon.url).port);
  session = await openBrowser();
  // The daemon's own certificate is unknown to the browser; this one goes on past the warning.
  context = await session.browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

afterAll(async () => {
  await context?.close();
  await session?.close();
  await daemon?.stop();
  await new Promise((ok) => (naming ? naming.close(ok) : ok(undefined)));
  rmSync(binDir, { recursive: true, force: true });
  expect(pageErrors).toEqual([]);
});

describe('remote-access page', () => {
  it('refuses a host name and enrolment while no password is set', async () => {
    await page.goto(daemon.url + '/remote');
    await page.getByRole('button', { name: 'Not now' }).click();
    await page.getByRole('heading', { name: 'Remote access' }).waitFor({ timeout: 15_000 });
    const now = page.getByRole('region', { name: 'Now' });
    await now.getByLabel('Access password').filter({ hasText: 'not set' }).waitFor({ timeout: 15_000 });
    await now.getByRole('link', { name: `http://localhost:${port}` }).waitFor();
    await now.getByText('Plain HTTP, not encrypted').waitFor();

    const server = page.getByRole('region', { name: 'Web server' });
    expect(await server.getByLabel('Listen address').inputValue()).toBe(`127.0.0.1:${port}`);
    await server.getByLabel('Host name').fill('shack.example.net');
    await server.getByRole('button', { name: 'Apply' }).click();
    await server
      .getByRole('alert')
      .filter({ hasText: 'set an access password before enabling remote access by name' })
      .waitFor({ timeout: 10_000 });
    const stored = await daemon.api<{ config: { hostname: string } }>('GET', '/api/server');
    expect(stored.config.hostname).toBe('');

    const naming = page.getByRole('region', { name: 'Naming service' });
    await naming.getByText('Not enrolled.').waitFor();
    expect(await naming.getByRole('button', { name: 'Enrol' }).isDisabled()).toBe(true);
    await naming.getByText(/Set an access password first/).waitFor();
    expect(namingPaths).toEqual([]);
  });

  it("shows Tailscale's state, its refusal of a certificate, and the naming service's refusal", async () => {
    await daemon.api('POST', '/api/password', { current: '', next: PASSWORD });
    await page.goto(daemon.url + '/remote');
    await logInIfAsked(page);
    await page.getByRole('region', { name: 'Now' }).getByLabel('Access password').filter({ hasText: /^set$/ }).waitFor();

    const ts = page.getByRole('region', { name: 'Tailscale' });
    const status = ts.getByRole('definition');
    await status.filter({ hasText: 'Running' }).first().waitFor({ timeout: 15_000 });
    await status.filter({ hasText: TAILNET_NAME }).waitFor();
    await ts.getByRole('button', { name: `Get a certificate for ${TAILNET_NAME}` }).click();
    await ts
      .getByRole('alert')
      .filter({ hasText: 'HTTPS certificates are not enabled for this tailnet. Turn on HTTPS in the Tailscale admin console' })
      .waitFor({ timeout: 20_000 });

    const naming = page.getByRole('region', { name: 'Naming service' });
    await naming.getByRole('button', { name: 'Enrol' }).click();
    const reason = hasLanAddress() ? `cert service: ${REFUSAL}` : 'no LAN address to publish';
    await naming.getByRole('alert').filter({ hasText: `Enrolment failed: ${reason}` }).waitFor({ timeout: 30_000 });
    if (hasLanAddress()) expect(namingPaths).toContain('/v1/records');
    await naming.getByText('Not enrolled.').waitFor();
    // Nothing was switched by either failure.
    expect(new URL(page.url()).protocol).toBe('http:');
    await page.screenshot({ path: join(artifactsDir(), 'remote-refusals.png'), fullPage: true });
  });

  it('moves to HTTPS with its own certificate and the page follows, with the live channel over wss', async () => {
    const rigctldPort = await freePort();
    const server = page.getByRole('region', { name: 'Web server' });
    await server.getByRole('radio', { name: /^Self-signed/ }).check();
    await server.getByLabel('rigctld port').fill(String(rigctldPort));
    await server.getByRole('button', { name: 'Apply' }).click();

    await page.waitForURL(`https://127.0.0.1:${port}/remote`, { timeout: 30_000 });
    await logInIfAsked(page);
    expect(await page.evaluate(() => [location.protocol, window.isSecureContext])).toEqual(['https:', true]);
    const now = page.getByRole('region', { name: 'Now' });
    await now.getByLabel('Connection security').filter({ hasText: 'HTTPS with a self-signed certificate' }).waitFor({ timeout: 15_000 });
    await now.getByRole('link', { name: `https://localhost:${port}` }).waitFor();
    await page.screenshot({ path: join(artifactsDir(), 'remote-https.png'), fullPage: true });

    // The old plain address is gone; openssl is served the daemon's own certificate.
    await expect(fetch(`http://127.0.0.1:${port}/api/health`)).rejects.toThrow();
    const cert = servedCertificate();
    expect(cert).toMatch(/CN\s*=\s*Quillmoor/);
    expect(cert).toContain('IP Address:127.0.0.1');

    // The control head over HTTPS: its live channel is a wss connection and goes live.
    const sockets: string[] = [];
    const head = await context.newPage();
    head.on('pageerror', (e) => pageErrors.push(String(e)));
    head.on('websocket', (ws) => sockets.push(ws.url()));
    await head.goto(`https://127.0.0.1:${port}/`);
    await head.getByRole('status', { name: 'Connection to the daemon' }).filter({ hasText: 'Live' }).waitFor({ timeout: 20_000 });
    expect(sockets.length).toBeGreaterThan(0);
    expect(sockets.every((u) => u.startsWith(`wss://127.0.0.1:${port}/`))).toBe(true);

    // The rigctld bridge listens on the port set on the page and reports the radio's frequency.
    const state = await head.evaluate(async () => (await (await fetch('/api/state')).json()) as { freqHz: number });
    const heard = await eventually('rigctl answers', () => {
      try {
        return execFileSync('rigctl', ['-m', '2', '-r', `127.0.0.1:${rigctldPort}`, 'f'], { timeout: 10_000 }).toString().trim();
      } catch {
        return undefined;
      }
    });
    expect(Number(heard)).toBe(state.freqHz);
    await head.close();
  });

  it('serves certificate files picked in the file browser', async () => {
    const certs = join(daemon.configDir, 'quillmoor', 'certs');
    mkdirSync(certs, { recursive: true });
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', join(certs, 'shack.key'), '-out', join(certs, 'shack.crt'), '-days', '30',
      '-subj', '/CN=shack.e2e.test', '-addext', 'subjectAltName=DNS:shack.e2e.test,IP:127.0.0.1',
    ], { stdio: 'ignore', timeout: 20_000 });
    writeFileSync(join(certs, 'notes.txt'), 'not a certificate\n');

    await page.reload();
    await logInIfAsked(page);
    const server = page.getByRole('region', { name: 'Web server' });
    await server.getByRole('radio', { name: /^Certificate files/ }).check();
    await server.getByRole('button', { name: 'Browse for the certificate file' }).click();
    const dialog = page.getByRole('dialog', { name: 'Choose the certificate file' });
    // It opens in the certificate folder, showing certificates and keys only until asked.
    await dialog.getByLabel('Folder').filter({ hasText: certs }).waitFor({ timeout: 10_000 });
    const files = dialog.getByRole('list', { name: 'Files' });
    await files.getByRole('button', { name: /shack\.crt/ }).waitFor();
    await files.getByRole('button', { name: /shack\.key/ }).waitFor();
    expect(await files.getByRole('button', { name: /notes\.txt/ }).count()).toBe(0);
    await dialog.getByLabel('Show every file, not only certificates and keys').check();
    await files.getByRole('button', { name: /notes\.txt/ }).waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(artifactsDir(), 'remote-file-browser.png'), fullPage: true });
    await files.getByRole('button', { name: /shack\.crt/ }).click();
    await dialog.waitFor({ state: 'detached' });
    // The key beside the certificate comes with it.
    expect(await server.getByLabel('Certificate file', { exact: true }).inputValue()).toBe(join(certs, 'shack.crt'));
    expect(await server.getByLabel('Key file', { exact: true }).inputValue()).toBe(join(certs, 'shack.key'));

    await server.getByRole('button', { name: 'Apply' }).click();
    // Still HTTPS on the same port: the page stays where it is.
    await server.getByText('Saved. The server uses the new settings.').waitFor({ timeout: 15_000 });
    expect(page.url()).toBe(`https://127.0.0.1:${port}/remote`);
    const served = await eventually('the picked certificate served', () => {
      try {
        const c = servedCertificate();
        return c.includes('shack.e2e.test') ? c : undefined;
      } catch {
        return undefined;
      }
    });
    expect(served).toMatch(/CN\s*=\s*shack\.e2e\.test/);
    const view = await page.evaluate(async () => (await (await fetch('/api/server')).json()) as { secure: boolean; config: { tlsMode: string } });
    expect(view).toMatchObject({ secure: true, config: { tlsMode: 'files' } });
    await page.getByRole('region', { name: 'Now' }).getByLabel('Connection security').filter({ hasText: 'HTTPS with the certificate files' }).waitFor();
  });
});
