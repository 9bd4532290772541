// The logbook's calls to the daemon. Every state-changing call goes through `request`, so it
// carries the JSON content type the daemon insists on, also when the body is an ADIF file or
// a backup document, and when there is no body at all.
import { fetchFile, request } from '../lib/api';
import type { ImportResult, PullSummary, QSO, Search } from './logbook-model';
import { searchQuery } from './logbook-model';

export interface LogPage {
  qsos: QSO[];
  total: number;
}

export const listLog = (s: Search, signal?: AbortSignal): Promise<LogPage> =>
  request('GET', `/api/log?${searchQuery(s)}`, signal ? { signal } : {});

export const addQSO = (q: Omit<QSO, 'id'>): Promise<QSO> => request('POST', '/api/log', { json: q });
export const updateQSO = (q: QSO): Promise<QSO> => request('PUT', '/api/log', { json: q });
export const deleteQSO = (id: number): Promise<{ ok: boolean }> =>
  request('DELETE', `/api/log?id=${encodeURIComponent(String(id))}`);

// Sends an ADIF file as it is. Without `fresh` the daemon marks every imported contact as
// never to be uploaded; with it the upload tasks pick them up.
export const importADIF = (file: Blob | string, fresh: boolean): Promise<ImportResult> =>
  request('POST', `/api/log/import${fresh ? '?fresh=1' : ''}`, { raw: file });

export const lotwSync = (): Promise<{ confirmed: number; reported: number }> => request('POST', '/api/lotw/sync');
export const lotwUpload = (): Promise<{ pending: number; sent: number }> => request('POST', '/api/lotw/upload');
export const pullHistory = (): Promise<PullSummary> => request('POST', '/api/log/pull');

export interface RestoreResult {
  qsosImported: number;
  qsosSkipped: number;
  radioApplied: boolean;
}
export const restoreBackup = (file: Blob | string): Promise<RestoreResult> =>
  request('POST', '/api/restore', { raw: file });

export const exportADIF = () => fetchFile('/api/log.adi', 'quillmoor.adi');
export const exportCabrillo = () => fetchFile('/api/log.cbr', 'quillmoor.cbr');
export const downloadBackup = () => fetchFile('/api/backup', 'quillmoor-backup.json');
