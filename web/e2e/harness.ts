// What every end-to-end test needs: the real daemon on the simulated radio, started on a
// free loopback port with a configuration folder of its own, and Debian's chromium driven
// headless by playwright-core. Screenshots go to a folder outside the source tree. Each daemon
// reaches the callbook, POTA, PSK Reporter and decode sharing only at loopback stand-ins, so no
// test touches the real services.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { startFakeServices, type FakeServices } from './fake-services';

const webDir = resolve(import.meta.dirname, '..');
const repoDir = resolve(webDir, '..');

// The executable under test: QM_QUILLMOOR, else the test build's.
export function quillmoorPath(): string {
  const p = process.env.QM_QUILLMOOR ?? join(repoDir, 'build', 'test', 'quillmoor');
  if (!existsSync(p)) throw new Error(`no quillmoor executable at ${p}; build the daemon first`);
  return p;
}

// Where screenshots and the daemon's logs are kept: QM_E2E_ARTIFACTS, else beside the build.
export function artifactsDir(): string {
  const dir = process.env.QM_E2E_ARTIFACTS ?? join(repoDir, 'build', 'e2e-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      srv.close(() => (addr && typeof addr === 'object' ? ok(addr.port) : fail(new Error('no port'))));
    });
  });
}

export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Calls `probe` until it gives a value other than undefined, for at most `limitMs`.
export async function eventually<T>(
  what: string,
  probe: () => Promise<T | undefined> | T | undefined,
  limitMs = 15_000,
): Promise<T> {
  const end = Date.now() + limitMs;
  let last: unknown;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`${what}: not within ${limitMs} ms${last ? `: ${String(last)}` : ''}`);
    }
    await sleep(100);
  }
}

export interface Daemon {
  url: string;
  configDir: string;
  // The stand-ins for the outside services this daemon uses.
  services: FakeServices;
  log: () => string;
  // An API call as the browser would make it, with this test's cookie when given.
  api: <T>(method: string, path: string, body?: unknown, cookie?: string) => Promise<T>;
  // Ends the daemon the way an operator does (SIGTERM), keeping its configuration folder.
  halt: () => Promise<void>;
  // Starts it again on the same address and folder, as after a restart.
  resume: () => Promise<void>;
  stop: () => Promise<void>;
}

export interface DaemonOptions {
  args?: string[];
  // No radio set up: the daemon starts without -mock and without a stored configuration.
  unconfigured?: boolean;
  // Added to the daemon's environment (a search path with stand-in programs, a service address).
  env?: Record<string, string>;
}

interface Running {
  child: ChildProcess;
  exited: () => boolean;
}

// Starts the daemon and waits until it answers /api/health.
export async function startDaemon(opts: DaemonOptions = {}): Promise<Daemon> {
  const exe = quillmoorPath();
  const services = await startFakeServices();
  let output = '';
  const launch = async (configDir: string, port: number): Promise<Running> => {
    const args = [...(opts.unconfigured ? [] : ['-mock']), '-open', 'no', '-listen', `127.0.0.1:${port}`];
    args.push('-mock-services', services.url, ...(opts.args ?? []));
    const child: ChildProcess = spawn(exe, args, {
      env: {
        ...process.env,
        HOME: configDir,
        XDG_CONFIG_HOME: configDir,
        ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
        ...opts.env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout?.on('data', (b: Buffer) => (output += b.toString()));
    child.stderr?.on('data', (b: Buffer) => (output += b.toString()));
    let exited = false;
    child.once('exit', () => (exited = true));
    try {
      await eventually(
        'daemon health',
        async () => {
          if (exited) throw new Error(`quillmoor exited:\n${output}`);
          const res = await fetch(`http://127.0.0.1:${port}/api/health`);
          return res.ok ? true : undefined;
        },
        60_000,
      );
    } catch (e) {
      child.kill('SIGKILL');
      throw e;
    }
    return { child, exited: () => exited };
  };
  const end = async (r: Running) => {
    if (r.exited()) return;
    r.child.kill('SIGTERM');
    const deadline = Date.now() + 10_000;
    while (!r.exited() && Date.now() < deadline) await sleep(50);
    if (!r.exited()) r.child.kill('SIGKILL');
    while (!r.exited()) await sleep(20);
  };

  for (let attempt = 0; ; attempt++) {
    const configDir = mkdtempSync(join(tmpdir(), 'quillmoor-e2e-'));
    const port = await freePort();
    let running: Running | null;
    try {
      running = await launch(configDir, port);
    } catch (e) {
      rmSync(configDir, { recursive: true, force: true });
      // Another program may have taken the port between its choice and the bind.
      if (attempt < 2 && /address already in use|bind/i.test(output)) continue;
      await services.close();
      throw e;
    }
    const url = `http://127.0.0.1:${port}`;
    const halt = async () => {
      if (running) await end(running);
      running = null;
    };
    const resume = async () => {
      if (!running) running = await launch(configDir, port);
    };
    const stop = async () => {
      await halt();
      rmSync(configDir, { recursive: true, force: true });
      await services.close();
    };
    const api = async <T>(method: string, path: string, body?: unknown, cookie?: string) => {
      const headers: Record<string, string> = { 'Content-Type': 'application/json' };
      if (cookie) headers.Cookie = cookie;
      const init: RequestInit = { method, headers };
      if (body !== undefined) init.body = JSON.stringify(body);
      const res = await fetch(url + path, init);
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return JSON.parse(text) as T;
    };
    return { url, configDir, services, log: () => output, api, halt, resume, stop };
  }
}

export interface BrowserSession {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  // Keeps a picture of the page as a test artefact, under a name that says what it shows.
  screenshot: (name: string) => Promise<void>;
  close: () => Promise<void>;
}

export function chromiumPath(): string {
  const p = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
  if (!existsSync(p)) throw new Error(`no chromium at ${p}; run scripts/bootstrap`);
  return p;
}

export async function openBrowser(viewport = { width: 1280, height: 860 }): Promise<BrowserSession> {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--no-sandbox',
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const screenshot = async (name: string) => {
    await page.screenshot({ path: join(artifactsDir(), `${name}.png`), fullPage: true });
  };
  const close = async () => {
    await browser.close();
    if (errors.length) throw new Error(`errors in the page:\n${errors.join('\n')}`);
  };
  return { browser, context, page, screenshot, close };
}
