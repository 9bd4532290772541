import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../lib/api';
import {
  addQSO,
  deleteQSO,
  downloadBackup,
  importADIF,
  lotwSync,
  lotwUpload,
  pullHistory,
  restoreBackup,
  updateQSO,
} from './logbook-api';

interface Seen {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

let seen: Seen[] = [];
let answer: () => Response;

beforeEach(() => {
  seen = [];
  answer = () => new Response('{"imported":2,"skipped":1,"failed":0}', { status: 200 });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    seen.push({
      url,
      method: init.method ?? 'GET',
      headers: (init.headers ?? {}) as Record<string, string>,
      body: init.body,
    });
    return answer();
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const adif = `ADIF export\n<adif_ver:5>3.1.4 <eoh>\n<call:5>K1ABC <qso_date:8>20261214 <time_on:4>0038 <mode:3>FT8 <eor>\n`;

describe('ADIF upload', () => {
  it('sends the file as it is, as JSON-typed POST, and gives the counts', async () => {
    const r = await importADIF(adif, false);
    expect(r).toEqual({ imported: 2, skipped: 1, failed: 0 });
    expect(seen).toHaveLength(1);
    expect(seen[0]!.url).toBe('/api/log/import');
    expect(seen[0]!.method).toBe('POST');
    expect(seen[0]!.headers['Content-Type']).toBe('application/json');
    // Not re-encoded: the daemon reads the body as ADIF.
    expect(seen[0]!.body).toBe(adif);
  });

  it('asks for uploads of the imported contacts only with "fresh"', async () => {
    await importADIF(adif, true);
    expect(seen[0]!.url).toBe('/api/log/import?fresh=1');
  });

  it('sends a chosen file unread, so its bytes reach the daemon unchanged', async () => {
    const bytes = new Uint8Array([0x3c, 0x63, 0x61, 0x6c, 0x6c, 0x3a, 0x33, 0x3e, 0xd8, 0xc4]); // Latin-1 too
    const file = new Blob([bytes], { type: 'application/octet-stream' });
    await importADIF(file, false);
    expect(seen[0]!.body).toBe(file);
    expect(seen[0]!.headers['Content-Type']).toBe('application/json');
  });

  it.each([
    [400, '{"error":"no contacts found in that file; is it ADIF?"}', 'no contacts found in that file; is it ADIF?'],
    [400, '{"error":"could not read the whole file; try the upload again"}', 'could not read the whole file; try the upload again'],
    [501, '{"error":"no database, so no log"}', 'no database, so no log'],
    [415, 'unsupported media type\n', 'unsupported media type'],
  ])('turns a %i answer into the daemon\'s words', async (status, body, want) => {
    answer = () => new Response(body, { status });
    const err = await importADIF(adif, false).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(status);
    expect((err as ApiError).message).toBe(want);
  });

  it('reports a daemon that does not answer', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    const err = await importADIF(adif, false).catch((e: unknown) => e);
    expect((err as ApiError).status).toBe(0);
  });
});

describe('every state-changing logbook call', () => {
  const qso = {
    id: 7,
    call: 'K1ABC',
    freqHz: 14_074_000,
    mode: 'FT8',
    rstSent: '-10',
    rstRcvd: '-12',
    name: '',
    qth: '',
    notes: '',
    startedAt: '2026-12-14T00:38:00Z',
  };
  it.each([
    ['add', () => addQSO(qso), 'POST', '/api/log', JSON.stringify(qso)],
    ['edit', () => updateQSO(qso), 'PUT', '/api/log', JSON.stringify(qso)],
    ['delete', () => deleteQSO(7), 'DELETE', '/api/log?id=7', undefined],
    ['LoTW sync', () => lotwSync(), 'POST', '/api/lotw/sync', undefined],
    ['LoTW upload', () => lotwUpload(), 'POST', '/api/lotw/upload', undefined],
    ['history pull', () => pullHistory(), 'POST', '/api/log/pull', undefined],
    ['restore', () => restoreBackup('{"quillmoorBackup":1}'), 'POST', '/api/restore', '{"quillmoorBackup":1}'],
  ] as const)('%s sends %s %s with the JSON content type', async (_name, call, method, url, body) => {
    await call();
    expect(seen[0]).toMatchObject({ method, url });
    expect(seen[0]!.headers['Content-Type']).toBe('application/json');
    expect(seen[0]!.body).toBe(body);
  });
});

describe('downloads', () => {
  it('take the name the daemon suggests', async () => {
    answer = () =>
      new Response('{"quillmoorBackup":1}', {
        status: 200,
        headers: { 'Content-Disposition': 'attachment; filename="quillmoor-backup-20261214.json"' },
      });
    const f = await downloadBackup();
    expect(f.name).toBe('quillmoor-backup-20261214.json');
    expect(await f.blob.text()).toBe('{"quillmoorBackup":1}');
    expect(seen[0]).toMatchObject({ method: 'GET', url: '/api/backup' });
  });

  it('fail with the daemon\'s words instead of saving an error page', async () => {
    answer = () => new Response('{"error":"no database, so nothing to back up"}', { status: 501 });
    await expect(downloadBackup()).rejects.toThrow('no database, so nothing to back up');
  });
});
