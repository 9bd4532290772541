// What the remote-access page needs from the daemon: the web server's own settings (address,
// HTTPS, certificate files, host name, rigctld port), the Tailscale client's state and its
// certificate, enrolment with the naming service, and the small file browser for picking
// certificate files. Also where the page must go after a change: a server that moves to HTTPS
// or to another port no longer answers at the address the page was opened with.
import { ApiError, request } from '../lib/api';
import type { Waiting } from './maintenance-model';

export type TLSMode = '' | 'files' | 'self-signed';

export interface ServerConfig {
  listen: string;
  tlsMode: string;
  certPath: string;
  keyPath: string;
  hostname: string;
  rigctldPort: number;
}

export interface ServerView {
  config: ServerConfig;
  urls: string[] | null;
  // Served with a certificate browsers trust (certificate files), not a self-signed one.
  secure: boolean;
  authEnabled: boolean;
}

export interface Applied {
  config: ServerConfig;
  urls: string[] | null;
}

export interface Enrolled extends Applied {
  hosts: string[] | null;
}

export interface RemoteStatus {
  installed: boolean;
  running: boolean;
  dnsName: string;
  detail: string;
}

export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
}

export interface Listing {
  path: string;
  // '' at the top of what may be browsed.
  parent: string;
  entries: FileEntry[];
  roots: FileEntry[];
}

export const getServer = (): Promise<ServerView> => request('GET', '/api/server');
export const putServer = (c: ServerConfig): Promise<Applied> => request('PUT', '/api/server', { json: c });
export const getRemoteStatus = (): Promise<RemoteStatus> => request('GET', '/api/remote');
export const issueCert = (): Promise<Applied> => request('POST', '/api/remote/cert', { json: {} });
export const enrol = (): Promise<Enrolled> => request('POST', '/api/quillname', { json: {} });

export function browsePath(path: string, all: boolean): string {
  const q = new URLSearchParams();
  if (path) q.set('path', path);
  if (all) q.set('all', '1');
  const s = q.toString();
  return s ? `/api/files?${s}` : '/api/files';
}
export const browse = (path: string, all: boolean): Promise<Listing> => request('GET', browsePath(path, all));

// The settings as the operator edits them: every field text until it is sent.
export interface SettingsForm {
  listen: string;
  tlsMode: TLSMode;
  certPath: string;
  keyPath: string;
  hostname: string;
  rigctldPort: string;
}

export function formOf(c: ServerConfig): SettingsForm {
  const mode: TLSMode = c.tlsMode === 'files' || c.tlsMode === 'self-signed' ? c.tlsMode : '';
  return {
    listen: c.listen,
    tlsMode: mode,
    certPath: c.certPath,
    keyPath: c.keyPath,
    hostname: c.hostname,
    rigctldPort: c.rigctldPort ? String(c.rigctldPort) : '',
  };
}

export type Checked = { ok: true; config: ServerConfig } | { ok: false; error: string };

// The form as the daemon takes it, or the first thing the operator must fix. The daemon checks
// everything again; this catches only what cannot be sent as it stands or is plainly missing.
export function configOf(f: SettingsForm): Checked {
  const listen = f.listen.trim();
  if (!listen) return { ok: false, error: 'A listen address is needed, for example :7300.' };
  const portText = f.rigctldPort.trim();
  let rigctldPort = 0;
  if (portText) {
    if (!/^\d{1,5}$/.test(portText) || Number(portText) > 65535) {
      return { ok: false, error: 'The rigctld port is a number from 1 to 65535; leave it empty to turn the bridge off.' };
    }
    rigctldPort = Number(portText);
  }
  const certPath = f.tlsMode === 'files' ? f.certPath.trim() : '';
  const keyPath = f.tlsMode === 'files' ? f.keyPath.trim() : '';
  if (f.tlsMode === 'files' && (!certPath || !keyPath)) {
    return { ok: false, error: 'HTTPS from files needs both a certificate file and its key file.' };
  }
  return {
    ok: true,
    config: { listen, tlsMode: f.tlsMode, certPath, keyPath, hostname: f.hostname.trim(), rigctldPort },
  };
}

export function sameConfig(a: ServerConfig, b: ServerConfig): boolean {
  return (
    a.listen === b.listen &&
    a.tlsMode === b.tlsMode &&
    a.certPath === b.certPath &&
    a.keyPath === b.keyPath &&
    a.hostname === b.hostname &&
    a.rigctldPort === b.rigctldPort
  );
}

export function describeTLS(mode: string): string {
  if (mode === 'files') return 'HTTPS with the certificate files';
  if (mode === 'self-signed') return 'HTTPS with a self-signed certificate';
  return 'Plain HTTP, not encrypted';
}

// "host:port" as the daemon writes it: an IPv6 host in brackets, an empty host for every
// address. Null when it cannot be read.
export function splitListen(listen: string): { host: string; port: number } | null {
  const m = /^(?:\[([^\]]*)\]|([^:[\]]*)):(\d{1,5})$/.exec(listen.trim());
  if (!m) return null;
  const port = Number(m[3]);
  if (port < 1 || port > 65535) return null;
  return { host: m[1] ?? m[2] ?? '', port };
}

function loopback(host: string): boolean {
  const h = host.replace(/^\[|\]$/g, '').toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
}

// Where this page is to be found once the server runs `next` instead of `before`, or '' when
// it stays where it is. Only the scheme, the port and a listen host that no longer serves the
// name the page was opened with move it; the path and query stay.
export function followURL(here: string, before: ServerConfig, next: ServerConfig): string {
  const a = splitListen(before.listen);
  const b = splitListen(next.listen);
  if (!b) return '';
  const schemeBefore = before.tlsMode ? 'https:' : 'http:';
  const scheme = next.tlsMode ? 'https:' : 'http:';
  const url = new URL(here);
  const bare = url.hostname.replace(/^\[|\]$/g, '');
  let host = url.hostname;
  const listenHost = b.host;
  const everyAddress = listenHost === '' || listenHost === '0.0.0.0' || listenHost === '::';
  if (!everyAddress && listenHost.toLowerCase() !== bare.toLowerCase()) {
    // A name for this computer that the new address still serves keeps working.
    if (!(loopback(listenHost) && loopback(bare))) {
      host = listenHost.includes(':') ? `[${listenHost}]` : listenHost;
    }
  }
  const moved = scheme !== schemeBefore || !a || a.port !== b.port || host !== url.hostname;
  if (!moved) return '';
  url.protocol = scheme;
  url.hostname = host;
  url.port = String(b.port);
  return url.href;
}

// Waits for the server to come up at its new address: first until the old address stops
// answering (a change at the same address swaps the servers there), then until the new one
// answers. A browser that does not trust the new certificate cannot ask it anything, so the
// wait ends at the limit either way and the page goes there to let the operator accept it.
// True when the new address answered.
export async function waitForMove(
  oldAnswers: () => Promise<boolean>,
  newAnswers: () => Promise<boolean>,
  sameAddress: boolean,
  w: Waiting,
): Promise<boolean> {
  const end = w.now() + w.limitMs;
  if (sameAddress) {
    while (await oldAnswers().catch(() => false)) {
      if (w.now() >= end) return false;
      await w.sleep(w.intervalMs);
    }
  }
  for (;;) {
    if (await newAnswers().catch(() => false)) return true;
    if (w.now() >= end) return false;
    await w.sleep(w.intervalMs);
  }
}

// A change at the same address is made after the answer (the server that answers is the one
// being replaced), so the answer still shows the settings before it. Asks until the daemon
// reports `want`, riding out the moment nothing listens; null when it has not after the limit.
export async function waitForSettled(
  get: () => Promise<ServerView>,
  want: ServerConfig,
  w: Waiting,
): Promise<ServerView | null> {
  const end = w.now() + w.limitMs;
  for (;;) {
    const v = await get().catch(() => null);
    if (v && sameConfig(v.config, want)) return v;
    if (w.now() >= end) return null;
    await w.sleep(w.intervalMs);
  }
}

// Whether `origin` serves anything at all: another origin's answer is opaque to this page, so
// only that one came back counts; a refused connection or an untrusted certificate is no.
export async function originAnswers(origin: string, fetchFn: typeof fetch = fetch): Promise<boolean> {
  try {
    await fetchFn(origin + '/api/health', { mode: 'no-cors', cache: 'no-store', signal: AbortSignal.timeout(2000) });
    return true;
  } catch {
    return false;
  }
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export type Pick = 'cert' | 'key';

// The key that goes with a chosen certificate: the file of the same name ending in ".key"
// beside it, as the server itself pairs them; '' when the folder holds none.
export function siblingKey(certPath: string, entries: FileEntry[]): string {
  const m = /^(.*)\.(crt|pem|cer)$/i.exec(certPath);
  if (!m) return '';
  const want = `${m[1]}.key`;
  return entries.find((e) => !e.isDir && e.path === want)?.path ?? '';
}

// What the operator reads when an action fails: the daemon's own reason, and a plain
// explanation for the answers that need one.
export function explainRemote(e: unknown): string {
  if (!(e instanceof ApiError)) return e instanceof Error ? e.message : String(e);
  if (e.status === 0) return 'The daemon is not answering; is it still running?';
  if (e.status === 401) return 'This browser is no longer logged in; log in and try again.';
  if (e.status === 501) return `This build cannot do that: ${e.message}.`;
  return e.message;
}

// The zone the naming service makes its names in.
export const namingZone = 'st.quillname.net';

// The station's name from the naming service while the server serves its certificate; ''
// when it is not enrolled, or other settings have replaced the enrolment since.
export function enrolledName(c: ServerConfig): string {
  if (c.tlsMode !== 'files' || !/(^|\/)quillname\.crt$/.test(c.certPath)) return '';
  const name = c.hostname.trim().toLowerCase();
  return name.endsWith('.' + namingZone) ? name : '';
}
