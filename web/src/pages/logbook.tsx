// The logbook page: the contact log searched and paged, contacts added, edited and deleted,
// ADIF brought in and taken out (and Cabrillo for contests), the log services (LoTW sync and
// upload, history pull) with each contact's upload status, and the station's backup and
// restore; the callbook, and the Parks on the Air spots with a self-spot. It loads on demand at
// /logbook, in the frame the operator's pages share.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import './logbook.css';
import {
  addQSO,
  deleteQSO,
  downloadBackup,
  exportADIF,
  exportCabrillo,
  importADIF,
  listLog,
  lotwSync,
  lotwUpload,
  pullHistory,
  restoreBackup,
  updateQSO,
  type LogPage,
} from './logbook-api';
import {
  bands,
  emptyForm,
  formatWhen,
  formOf,
  importText,
  lotwConfirmation,
  pageOffsets,
  pageSizes,
  pageText,
  pullText,
  qsoOf,
  uploadStatus,
  uploadTooLarge,
  type QSO,
  type QSOForm,
  type Search,
} from './logbook-model';
import { cleanCall, fillFromCallbook, lookupCall, lookupFailure } from './callbook';
import { CallbookPanel } from './callbook-panel';
import { PageFrame } from './page-frame';
import { POTAPanel } from './pota';

function message(e: unknown): string {
  if (e instanceof ApiError) return e.status === 0 ? 'The daemon is not answering; try again in a moment.' : e.message;
  return e instanceof Error ? e.message : String(e);
}

// Saves a fetched file through the browser's download.
function save(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// One long-running action at a time per button: its state, a running clock, and its outcome.
interface Job {
  busy: string; // the action running, or empty
  startedAt: number;
  result: { ok: boolean; text: string } | null;
}

function useJob() {
  const [job, setJob] = useState<Job>({ busy: '', startedAt: 0, result: null });
  const [, tick] = useState(0);
  useEffect(() => {
    if (!job.busy) return;
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [job.busy]);
  const run = async (name: string, work: () => Promise<string>) => {
    setJob({ busy: name, startedAt: Date.now(), result: null });
    try {
      const text = await work();
      setJob({ busy: '', startedAt: 0, result: { ok: true, text } });
    } catch (e) {
      setJob({ busy: '', startedAt: 0, result: { ok: false, text: `${name}: ${message(e)}` } });
    }
  };
  const elapsed = job.busy ? Math.floor((Date.now() - job.startedAt) / 1000) : 0;
  return { job, run, elapsed };
}

export function LogbookPage() {
  return (
    <PageFrame title="Logbook">
      <Logbook />
    </PageFrame>
  );
}

function Logbook() {
  const [search, setSearch] = useState<Search>({ q: '', band: '', mode: '', limit: 50, offset: 0 });
  const [page, setPage] = useState<LogPage | null>(null);
  const [loadErr, setLoadErr] = useState('');
  const [editing, setEditing] = useState<QSO | 'new' | null>(null);
  const [reload, setReload] = useState(0);
  const { job, run, elapsed } = useJob();

  useEffect(() => {
    const ctl = new AbortController();
    listLog(search, ctl.signal).then(
      (p) => {
        setPage(p);
        setLoadErr('');
      },
      (e: unknown) => {
        if (!(e instanceof DOMException && e.name === 'AbortError')) setLoadErr(message(e));
      },
    );
    return () => ctl.abort();
  }, [search, reload]);

  const refresh = () => setReload((n) => n + 1);
  const runAndRefresh = (name: string, work: () => Promise<string>) =>
    run(name, async () => {
      try {
        return await work();
      } finally {
        refresh();
      }
    });

  return (
    <div class="logbook-main">
      <SearchBar search={search} onSearch={setSearch} />
      <section class="panel" aria-label="Contacts">
        <div class="row logbook-pager">
          <button class="primary" onClick={() => setEditing('new')}>
            Add contact
          </button>
          <span class="grow" />
          <Pager search={search} page={page} onSearch={setSearch} />
        </div>
        {loadErr && (
          <p class="error" role="alert">
            {loadErr}
          </p>
        )}
        {page && (
          <ContactTable
            qsos={page.qsos}
            onEdit={(q) => setEditing(q)}
            onDelete={(q) =>
              runAndRefresh('Delete', async () => {
                await deleteQSO(q.id);
                return `Deleted the contact with ${q.call}.`;
              })
            }
          />
        )}
      </section>
      <section class="panel" aria-label="Log services">
        <h2>Log services</h2>
        <div class="row wrap">
          <button
            disabled={!!job.busy}
            onClick={() =>
              runAndRefresh('LoTW sync', async () => {
                const r = await lotwSync();
                return `LoTW: ${r.confirmed} confirmations matched of ${r.reported} reported.`;
              })
            }
          >
            LoTW sync
          </button>
          <button
            disabled={!!job.busy}
            onClick={() =>
              runAndRefresh('LoTW upload', async () => {
                const r = await lotwUpload();
                return `LoTW upload: ${r.sent} sent of ${r.pending} waiting.`;
              })
            }
          >
            LoTW upload
          </button>
          <button disabled={!!job.busy} onClick={() => runAndRefresh('History pull', async () => pullText(await pullHistory()))}>
            Pull history
          </button>
        </div>
        <p class="dim">QRZ Logbook and eQSL uploads run by themselves; each contact shows where it stands.</p>
      </section>
      <FilesPanel busy={job.busy} run={runAndRefresh} />
      <JobStatus job={job} elapsed={elapsed} />
      <CallbookPanel />
      <POTAPanel />
      {editing && (
        <EditDialog
          qso={editing === 'new' ? null : editing}
          onClose={() => setEditing(null)}
          onSaved={(text) => {
            setEditing(null);
            refresh();
            void run('Save', async () => text);
          }}
        />
      )}
    </div>
  );
}

function JobStatus({ job, elapsed }: { job: Job; elapsed: number }) {
  if (job.busy) {
    return (
      <p class="logbook-job" role="status" aria-label="Logbook work">
        {job.busy}… <span class="num">{elapsed} s</span>
      </p>
    );
  }
  if (!job.result) return <p class="logbook-job" role="status" aria-label="Logbook work" />;
  return (
    <p class={`logbook-job ${job.result.ok ? 'ok-text' : 'error'}`} role="status" aria-label="Logbook work">
      {job.result.text}
    </p>
  );
}

function SearchBar({ search, onSearch }: { search: Search; onSearch: (s: Search) => void }) {
  const [q, setQ] = useState(search.q);
  const [band, setBand] = useState(search.band);
  const [mode, setMode] = useState(search.mode);
  return (
    <form
      class="panel row wrap logbook-search"
      role="search"
      onSubmit={(e) => {
        e.preventDefault();
        onSearch({ ...search, q, band, mode, offset: 0 });
      }}
    >
      <input
        type="search"
        aria-label="Search the log"
        placeholder="Call, name or QTH"
        value={q}
        onInput={(e) => setQ((e.target as HTMLInputElement).value)}
      />
      <select aria-label="Band" value={band} onChange={(e) => setBand((e.target as HTMLSelectElement).value)}>
        <option value="">All bands</option>
        {bands.map((b) => (
          <option key={b} value={b}>
            {b}
          </option>
        ))}
      </select>
      <input
        aria-label="Mode"
        placeholder="Mode"
        size={6}
        value={mode}
        onInput={(e) => setMode((e.target as HTMLInputElement).value)}
      />
      <button type="submit">Search</button>
      {(search.q || search.band || search.mode) && (
        <button
          type="button"
          class="quiet"
          onClick={() => {
            setQ('');
            setBand('');
            setMode('');
            onSearch({ ...search, q: '', band: '', mode: '', offset: 0 });
          }}
        >
          Clear
        </button>
      )}
    </form>
  );
}

function Pager({ search, page, onSearch }: { search: Search; page: LogPage | null; onSearch: (s: Search) => void }) {
  const total = page?.total ?? 0;
  const { prev, next } = pageOffsets(search.offset, search.limit, total);
  return (
    <nav class="row" aria-label="Pages">
      <button disabled={prev === null} onClick={() => prev !== null && onSearch({ ...search, offset: prev })}>
        Newer
      </button>
      <output class="num" aria-label="Shown contacts">
        {page ? pageText(search.offset, page.qsos.length, total) : '…'}
      </output>
      <button disabled={next === null} onClick={() => next !== null && onSearch({ ...search, offset: next })}>
        Older
      </button>
      <select
        aria-label="Contacts per page"
        value={String(search.limit)}
        onChange={(e) => onSearch({ ...search, limit: Number((e.target as HTMLSelectElement).value), offset: 0 })}
      >
        {pageSizes.map((n) => (
          <option key={n} value={String(n)}>
            {n} a page
          </option>
        ))}
      </select>
    </nav>
  );
}

function Status({ service, value }: { service: string; value: string | undefined }) {
  const s = uploadStatus(service, value);
  return (
    <span class={`qsl qsl-${s.kind}`} title={s.title} aria-label={s.title}>
      {s.text}
    </span>
  );
}

function ContactTable(props: { qsos: QSO[]; onEdit: (q: QSO) => void; onDelete: (q: QSO) => void }) {
  const [confirming, setConfirming] = useState(0);
  if (props.qsos.length === 0) return <p class="dim">No contacts here.</p>;
  return (
    <div class="logbook-scroll">
      <table class="logbook-table" aria-label="Contacts">
        <thead>
          <tr>
            <th>UTC</th>
            <th>Call</th>
            <th class="num">MHz</th>
            <th>Mode</th>
            <th>Sent</th>
            <th>Rcvd</th>
            <th>Name</th>
            <th>QTH</th>
            <th>Grid</th>
            <th>State</th>
            <th>LoTW</th>
            <th>QRZ</th>
            <th>eQSL</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {props.qsos.map((q) => {
            const confirmed = lotwConfirmation(q.lotwQsl);
            return (
              <tr key={q.id} aria-label={`${q.call} ${formatWhen(q.startedAt)}`}>
                <td class="num">{formatWhen(q.startedAt)}</td>
                <td class="call">{q.call}</td>
                <td class="num">{q.freqHz > 0 ? (q.freqHz / 1e6).toFixed(3) : ''}</td>
                <td>{q.mode}</td>
                <td class="num">{q.rstSent}</td>
                <td class="num">{q.rstRcvd}</td>
                <td class="ellipsis">{q.name}</td>
                <td class="ellipsis">{q.qth}</td>
                <td>{q.grid ?? ''}</td>
                <td>{q.place ?? ''}</td>
                <td>
                  {confirmed ? (
                    <span class="qsl qsl-confirmed" title={`LoTW: ${confirmed}`}>
                      {confirmed}
                    </span>
                  ) : (
                    <Status service="LoTW" value={q.lotwSent} />
                  )}
                </td>
                <td>
                  <Status service="QRZ Logbook" value={q.qrzLog} />
                </td>
                <td>
                  <Status service="eQSL" value={q.eqslLog} />
                </td>
                <td class="row logbook-actions">
                  <button class="quiet" aria-label={`Edit ${q.call}`} onClick={() => props.onEdit(q)}>
                    Edit
                  </button>
                  {confirming === q.id ? (
                    <>
                      <button
                        class="danger"
                        aria-label={`Really delete ${q.call}`}
                        onClick={() => {
                          setConfirming(0);
                          props.onDelete(q);
                        }}
                      >
                        Delete
                      </button>
                      <button class="quiet" onClick={() => setConfirming(0)}>
                        Keep
                      </button>
                    </>
                  ) : (
                    <button class="quiet" aria-label={`Delete ${q.call}`} onClick={() => setConfirming(q.id)}>
                      Delete
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function Field(props: {
  label: string;
  name: keyof QSOForm;
  form: QSOForm;
  set: (f: QSOForm) => void;
  placeholder?: string;
  size?: number;
  type?: string;
}) {
  return (
    <label class="logbook-field">
      <span class="dim">{props.label}</span>
      <input
        type={props.type ?? 'text'}
        size={props.size ?? 12}
        placeholder={props.placeholder ?? ''}
        value={props.form[props.name]}
        onInput={(e) => props.set({ ...props.form, [props.name]: (e.target as HTMLInputElement).value })}
      />
    </label>
  );
}

function EditDialog(props: { qso: QSO | null; onClose: () => void; onSaved: (text: string) => void }) {
  const [form, setForm] = useState<QSOForm>(() => (props.qso ? formOf(props.qso) : emptyForm()));
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const [looking, setLooking] = useState('');
  const first = useRef<HTMLFormElement>(null);
  // Fills the empty fields from the callbook; what the operator typed stays.
  const lookUp = async () => {
    const call = cleanCall(form.call);
    if (!call) {
      setLooking('Type the call first.');
      return;
    }
    setLooking(`Looking up ${call}…`);
    try {
      const info = await lookupCall(call);
      setForm((f) => fillFromCallbook(f, info));
      setLooking(`Filled in from the callbook entry of ${info.call}.`);
    } catch (x) {
      setLooking(lookupFailure(call, x).text);
    }
  };
  useEffect(() => {
    first.current?.querySelector('input')?.focus();
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && props.onClose();
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, []);
  const title = props.qso ? `Edit the contact with ${props.qso.call}` : 'Add a contact';
  return (
    <div class="dialog-backdrop">
      <form
        ref={first}
        class="panel dialog logbook-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onSubmit={async (e) => {
          e.preventDefault();
          const r = qsoOf(form, props.qso?.id);
          if (!r.ok) {
            setErr(r.error);
            return;
          }
          setBusy(true);
          setErr('');
          try {
            if (props.qso) {
              // The list's derived "place" is no field of the contact.
              const { place: _derived, ...stored } = props.qso;
              await updateQSO({ ...stored, ...r.qso, id: props.qso.id });
              props.onSaved(`Saved the contact with ${r.qso.call}.`);
            } else {
              const { id: _unused, ...fresh } = r.qso;
              const stored = await addQSO(fresh);
              props.onSaved(`Logged ${stored.call}.`);
            }
          } catch (x) {
            setErr(message(x));
          } finally {
            setBusy(false);
          }
        }}
      >
        <h2>{title}</h2>
        <div class="logbook-form">
          <Field label="Call" name="call" form={form} set={setForm} size={10} />
          <button type="button" class="quiet logbook-lookup" onClick={() => void lookUp()}>
            Look up
          </button>
          <Field label="Date (UTC)" name="date" form={form} set={setForm} placeholder="YYYY-MM-DD" size={10} />
          <Field label="Time (UTC)" name="time" form={form} set={setForm} placeholder="HH:MM" size={5} />
          <Field label="Frequency (MHz)" name="freqMHz" form={form} set={setForm} size={10} />
          <Field label="Mode" name="mode" form={form} set={setForm} size={6} />
          <Field label="Sent" name="rstSent" form={form} set={setForm} size={4} />
          <Field label="Rcvd" name="rstRcvd" form={form} set={setForm} size={4} />
          <Field label="Name" name="name" form={form} set={setForm} />
          <Field label="QTH" name="qth" form={form} set={setForm} />
          <Field label="Grid" name="grid" form={form} set={setForm} size={6} />
          <Field label="State" name="state" form={form} set={setForm} size={3} />
          <Field label="Operator" name="operator" form={form} set={setForm} size={10} />
          <Field label="Exchange sent" name="stx" form={form} set={setForm} size={8} />
          <Field label="Exchange rcvd" name="srx" form={form} set={setForm} size={8} />
          <label class="logbook-field logbook-notes">
            <span class="dim">Notes</span>
            <textarea
              rows={2}
              value={form.notes}
              onInput={(e) => setForm({ ...form, notes: (e.target as HTMLTextAreaElement).value })}
            />
          </label>
        </div>
        {!props.qso && (
          <p class="dim">Left empty, the time is now and the frequency and mode are the radio’s.</p>
        )}
        {looking && (
          <p class="dim" role="status" aria-label="Callbook look-up">
            {looking}
          </p>
        )}
        {err && (
          <p class="error" role="alert">
            {err}
          </p>
        )}
        <div class="row">
          <button type="submit" class="primary" disabled={busy}>
            {props.qso ? 'Save' : 'Log it'}
          </button>
          <button type="button" class="quiet" onClick={props.onClose}>
            Cancel
          </button>
        </div>
      </form>
    </div>
  );
}

function FilesPanel(props: { busy: string; run: (name: string, work: () => Promise<string>) => Promise<void> }) {
  const [fresh, setFresh] = useState(false);
  const adifInput = useRef<HTMLInputElement>(null);
  const restoreInput = useRef<HTMLInputElement>(null);
  const pick = (input: HTMLInputElement | null) => {
    const f = input?.files?.[0];
    if (input) input.value = '';
    return f;
  };
  return (
    <section class="panel" aria-label="Files and backup">
      <h2>Files and backup</h2>
      <div class="row wrap">
        <label class="row">
          <span>Import ADIF</span>
          <input
            ref={adifInput}
            type="file"
            aria-label="ADIF file to import"
            accept=".adi,.adif,text/plain"
            disabled={!!props.busy}
            onChange={() => {
              const f = pick(adifInput.current);
              if (!f) return;
              const big = uploadTooLarge(f.size);
              void props.run('ADIF import', async () => {
                if (big) throw new Error(big);
                return `${f.name}: ${importText(await importADIF(f, fresh))}`;
              });
            }}
          />
        </label>
        <label class="row" title="Without this, imported contacts are never sent to LoTW, QRZ Logbook or eQSL">
          <input type="checkbox" checked={fresh} onChange={(e) => setFresh((e.target as HTMLInputElement).checked)} />
          <span>Upload the imported contacts to the log services too</span>
        </label>
      </div>
      <div class="row wrap">
        <button
          disabled={!!props.busy}
          onClick={() =>
            props.run('ADIF export', async () => {
              const f = await exportADIF();
              save(f.blob, f.name);
              return `Saved ${f.name}.`;
            })
          }
        >
          Export ADIF
        </button>
        <button
          disabled={!!props.busy}
          onClick={() =>
            props.run('Cabrillo export', async () => {
              const f = await exportCabrillo();
              save(f.blob, f.name);
              return `Saved ${f.name} (contacts with a contest exchange).`;
            })
          }
        >
          Export Cabrillo
        </button>
        <button
          disabled={!!props.busy}
          onClick={() =>
            props.run('Backup', async () => {
              const f = await downloadBackup();
              save(f.blob, f.name);
              return `Saved ${f.name}. It holds your passwords: keep it somewhere safe.`;
            })
          }
        >
          Download backup
        </button>
        <label class="row">
          <span>Restore a backup</span>
          <input
            ref={restoreInput}
            type="file"
            aria-label="Backup file to restore"
            accept=".json,application/json"
            disabled={!!props.busy}
            onChange={() => {
              const f = pick(restoreInput.current);
              if (!f) return;
              const big = uploadTooLarge(f.size);
              void props.run('Restore', async () => {
                if (big) throw new Error(big);
                const r = await restoreBackup(f);
                return `Restored ${f.name}: ${r.qsosImported} contacts added, ${r.qsosSkipped} already in the log${
                  r.radioApplied ? '; the radio settings were applied and the radio reconnects' : ''
                }.`;
              });
            }}
          />
        </label>
      </div>
      <p class="dim">A restore adds what is missing and keeps what is here; it never deletes a contact.</p>
    </section>
  );
}
