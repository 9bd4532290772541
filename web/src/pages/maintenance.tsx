// The maintenance page: which build runs, newer builds (the daemon's own notice, a check on
// request, and installing one), the diagnostics archive for support, the state of the outside
// services and the meter diagnostics, and quitting the daemon.
import { useEffect, useState } from 'preact/hooks';
import { checkAuth } from '../state/store';
import { PageFrame } from './page-frame';
import {
  checkForUpdate,
  daemonAnswers,
  describeCheck,
  explain,
  fetchDiagnostics,
  getIntegrations,
  getMeterDebug,
  getUpdateNotice,
  getVersion,
  installUpdate,
  quitDaemon,
  realWaiting,
  sortIntegrations,
  waitForNewBuild,
  waitUntilGone,
  type Integration,
  type UpdateCheck,
  type UpdateNotice,
} from './maintenance-model';
import './maintenance.css';

type UpdateStep = '' | 'checking' | 'confirm' | 'installing' | 'restarting' | 'done';

function Updates(props: { version: string }) {
  const [notice, setNotice] = useState<UpdateNotice | null>(null);
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const [step, setStep] = useState<UpdateStep>('');
  const [err, setErr] = useState('');
  const [info, setInfo] = useState('');

  useEffect(() => {
    getUpdateNotice().then(setNotice, () => undefined);
  }, []);

  const runCheck = async () => {
    setStep('checking');
    setErr('');
    setInfo('');
    try {
      setCheck(await checkForUpdate());
    } catch (e) {
      setErr(explain('check', e));
    } finally {
      setStep('');
    }
  };

  const install = async () => {
    setStep('installing');
    setErr('');
    try {
      await installUpdate();
    } catch (e) {
      setErr(explain('update', e));
      setStep('');
      return;
    }
    setStep('restarting');
    const next = await waitForNewBuild(
      async () => (await getVersion()).version,
      props.version,
      realWaiting(120_000, 1000),
    );
    if (next) {
      setInfo(`Quillmoor ${next} is running. Reloading the page…`);
      setStep('done');
      setTimeout(() => location.reload(), 1500);
    } else {
      setStep('');
      setErr('The new build has not answered yet. Reload this page in a minute; if it still does not answer, start Quillmoor again.');
    }
  };

  const offered = check?.available ? check : notice;
  const busy = step !== '' && step !== 'confirm';
  return (
    <section class="panel maint" aria-label="Updates">
      <h2>Updates</h2>
      {notice && !check && (
        <p class="maint-new" role="status">
          Quillmoor {notice.version} {notice.date && `(${notice.date})`} is available.{' '}
          {notice.page && (
            <a href={notice.page} target="_blank" rel="noopener noreferrer">
              What is new
            </a>
          )}
        </p>
      )}
      {check && (
        <p class={check.available ? 'maint-new' : 'ok'} role="status">
          {describeCheck(check)}
        </p>
      )}
      <div class="row">
        <button type="button" disabled={busy} onClick={() => void runCheck()}>
          {step === 'checking' ? 'Checking…' : 'Check for updates'}
        </button>
        {offered && step !== 'confirm' && (
          <button type="button" class="primary" disabled={busy} onClick={() => setStep('confirm')}>
            Install {offered.version}…
          </button>
        )}
      </div>
      {step === 'confirm' && offered && (
        <div class="maint-confirm" role="group" aria-label="Confirm the update">
          <p>
            Install Quillmoor {offered.version}? The radio is released while the new build starts, and this page
            reconnects to it by itself.
          </p>
          <div class="row">
            <button type="button" class="primary" onClick={() => void install()}>
              Install and restart
            </button>
            <button type="button" class="quiet" onClick={() => setStep('')}>
              Not now
            </button>
          </div>
        </div>
      )}
      {step === 'installing' && (
        <p class="dim" role="status">
          Downloading and checking the new build…
        </p>
      )}
      {step === 'restarting' && (
        <p class="dim" role="status">
          The new build is starting; waiting for it to answer…
        </p>
      )}
      {info && (
        <p class="ok" role="status">
          {info}
        </p>
      )}
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
    </section>
  );
}

function Diagnostics() {
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState('');
  const [saved, setSaved] = useState('');
  const download = async () => {
    setBusy(true);
    setErr('');
    setSaved('');
    try {
      const a = await fetchDiagnostics();
      const url = URL.createObjectURL(a.blob);
      const link = document.createElement('a');
      link.href = url;
      link.download = a.name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60_000);
      setSaved(a.name);
    } catch (e) {
      setErr(explain('diagnostics', e));
      void checkAuth();
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="panel maint" aria-label="Diagnostics">
      <h2>Diagnostics</h2>
      <p class="dim">
        One archive with what support needs: the build, the station's state, the meters, the radio settings with every
        password and key removed, a radio report and the end of the log.
      </p>
      <div class="row">
        <button type="button" disabled={busy} onClick={() => void download()}>
          {busy ? 'Preparing the archive…' : 'Download diagnostics'}
        </button>
      </div>
      {saved && (
        <p class="ok" role="status">
          Saved {saved}.
        </p>
      )}
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
    </section>
  );
}

function Services() {
  const [list, setList] = useState<Integration[] | null>(null);
  const [meters, setMeters] = useState<string>('');
  const [err, setErr] = useState('');
  useEffect(() => {
    getIntegrations().then(
      (r) => setList(sortIntegrations(r.integrations)),
      (e: unknown) => setErr(explain('check', e)),
    );
  }, []);
  const loadMeters = async () => {
    try {
      setMeters(JSON.stringify(await getMeterDebug(), null, 2));
    } catch (e) {
      setErr(explain('check', e));
    }
  };
  return (
    <section class="panel maint" aria-label="Services and meters">
      <h2>Services and meters</h2>
      {list === null && !err && <p class="dim">Reading…</p>}
      {list && list.length === 0 && <p class="dim">No outside service has been used since the daemon started.</p>}
      {list && list.length > 0 && (
        <ul class="maint-services">
          {list.map((s) => (
            <li key={s.name}>
              <span class={`pill ${s.ok ? 'ok' : 'bad'}`}>{s.ok ? 'OK' : 'Failing'}</span>
              <span class="maint-service-name">{s.name}</span>
              <span class="dim">{s.detail}</span>
            </li>
          ))}
        </ul>
      )}
      <div class="row">
        <button type="button" class="quiet" onClick={() => void loadMeters()}>
          {meters ? 'Read the meters again' : 'Show the meter diagnostics'}
        </button>
      </div>
      {meters && (
        <pre class="maint-meters" aria-label="Meter diagnostics">
          {meters}
        </pre>
      )}
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
    </section>
  );
}

type QuitStep = '' | 'confirm' | 'asking' | 'stopping' | 'stopped';

function Quit() {
  const [step, setStep] = useState<QuitStep>('');
  const [err, setErr] = useState('');
  const quit = async () => {
    setStep('asking');
    setErr('');
    try {
      await quitDaemon();
    } catch (e) {
      setErr(explain('quit', e));
      setStep('');
      return;
    }
    setStep('stopping');
    const gone = await waitUntilGone(() => daemonAnswers(), realWaiting(30_000));
    if (gone) setStep('stopped');
    else {
      setStep('');
      setErr('The daemon agreed to quit but still answers; it may be finishing a task. Try again shortly.');
    }
  };
  return (
    <section class="panel maint" aria-label="Quit">
      <h2>Quit</h2>
      {step === 'stopped' ? (
        <p class="ok" role="status">
          Quillmoor has stopped. Start it again on the station computer to come back; this tab can be closed.
        </p>
      ) : step === 'confirm' ? (
        <div class="maint-confirm" role="group" aria-label="Confirm quitting">
          <p>
            Quit Quillmoor? The radio is released and every browser loses the station until it is started again on the
            station computer.
          </p>
          <div class="row">
            <button type="button" class="danger" onClick={() => void quit()}>
              Quit Quillmoor
            </button>
            <button type="button" class="quiet" onClick={() => setStep('')}>
              Keep running
            </button>
          </div>
        </div>
      ) : (
        <div class="row">
          <button type="button" class="danger" disabled={step !== ''} onClick={() => setStep('confirm')}>
            {step === 'asking' || step === 'stopping' ? 'Stopping…' : 'Quit…'}
          </button>
        </div>
      )}
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
    </section>
  );
}

// Rendered only once the browser may use the station, so its first requests carry the login.
function MaintenanceBody() {
  const [version, setVersion] = useState('');
  useEffect(() => {
    getVersion().then(
      (v) => setVersion(v.version),
      () => undefined,
    );
  }, []);
  return (
    <>
      <p class="maint-version">
        Running build: <span aria-label="Running build">{version || '…'}</span>
      </p>
      <Updates version={version} />
      <Diagnostics />
      <Services />
      <Quit />
    </>
  );
}

export function MaintenancePage() {
  return (
    <PageFrame title="Maintenance">
      <MaintenanceBody />
    </PageFrame>
  );
}
