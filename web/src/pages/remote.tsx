// The remote-access page: how the web server is reached (its address, HTTPS and the
// certificate files picked from the daemon's disk, the host name browsers use, the rigctld
// bridge's port), the Tailscale client's state and a certificate for its name, and a permanent
// name from the naming service. A change that moves the server (to HTTPS, to another port) takes
// the page along to the new address.
import { useEffect, useState } from 'preact/hooks';
import { checkAuth, passwordSet } from '../state/store';
import { PasswordDialog } from '../ui/login';
import { realWaiting } from './maintenance-model';
import { PageFrame } from './page-frame';
import {
  browse,
  configOf,
  describeTLS,
  enrol,
  enrolledName,
  explainRemote,
  followURL,
  formatSize,
  formOf,
  getRemoteStatus,
  getServer,
  issueCert,
  namingZone,
  originAnswers,
  putServer,
  sameConfig,
  siblingKey,
  splitListen,
  waitForMove,
  waitForSettled,
  type FileEntry,
  type Listing,
  type Pick,
  type RemoteStatus,
  type ServerConfig,
  type ServerView,
  type SettingsForm,
  type TLSMode,
} from './remote-model';
import './remote.css';

// Takes the page to where the server now answers, once it does (or once the wait is over: a
// certificate the browser does not trust yet has to be accepted on the new page itself).
function Moving(props: { to: string; selfSigned: boolean }) {
  useEffect(() => {
    let stop = false;
    const here = new URL(location.href);
    const there = new URL(props.to);
    const same = here.port === there.port && here.hostname === there.hostname;
    void waitForMove(
      () => originAnswers(location.origin),
      () => originAnswers(there.origin),
      same,
      realWaiting(12_000, 300),
    ).then(() => {
      if (!stop) location.assign(props.to);
    });
    return () => {
      stop = true;
    };
  }, [props.to]);
  return (
    <div class="remote-moving" role="status">
      <p>
        The server now answers at <a href={props.to}>{props.to}</a>. Taking this page there…
      </p>
      {props.selfSigned && (
        <p class="warn">
          The certificate is made by the daemon itself, so the browser warns that it does not know it. Accept it to go
          on; the connection is encrypted either way.
        </p>
      )}
    </div>
  );
}

function URLList(props: { urls: string[] | null }) {
  if (!props.urls?.length) return <p class="dim">The daemon lists no address.</p>;
  return (
    <ul class="remote-urls" aria-label="Addresses">
      {props.urls.map((u) => (
        <li key={u}>
          <a href={u}>{u}</a>
        </li>
      ))}
    </ul>
  );
}

function FileBrowser(props: { pick: Pick; start: string; onChoose: (path: string, listing: Listing) => void; onClose: () => void }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [all, setAll] = useState(false);
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const open = async (path: string, everything = all) => {
    setBusy(true);
    setErr('');
    try {
      setListing(await browse(path, everything));
    } catch (e) {
      setErr(explainRemote(e));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    // The folder of the file already chosen, else the daemon's own choice.
    const dir = props.start ? props.start.replace(/\/[^/]*$/, '') || '/' : '';
    void browse(dir, false).then(setListing, () => open(''));
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && props.onClose();
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, []);
  const title = props.pick === 'cert' ? 'Choose the certificate file' : 'Choose the key file';
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="panel dialog remote-browser" role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        {listing && (
          <>
            <div class="row remote-roots" role="group" aria-label="Places">
              {listing.roots.map((r) => (
                <button key={r.path} type="button" class="quiet" disabled={busy} onClick={() => void open(r.path)}>
                  {r.name}
                </button>
              ))}
            </div>
            <div class="row">
              <button
                type="button"
                disabled={busy || !listing.parent}
                title="The folder above"
                onClick={() => void open(listing.parent)}
              >
                Up
              </button>
              <span class="remote-path" aria-label="Folder">
                {listing.path}
              </span>
            </div>
            <ul class="remote-files" aria-label="Files">
              {listing.entries.length === 0 && (
                <li class="dim">{all ? 'This folder is empty.' : 'No certificate or key files here.'}</li>
              )}
              {listing.entries.map((e: FileEntry) => (
                <li key={e.path}>
                  <button
                    type="button"
                    class="quiet remote-file"
                    disabled={busy}
                    onClick={() => (e.isDir ? void open(e.path) : props.onChoose(e.path, listing))}
                  >
                    {e.name}
                    {e.isDir ? '/' : ''}
                  </button>
                  {!e.isDir && <span class="dim num">{formatSize(e.size)}</span>}
                </li>
              ))}
            </ul>
          </>
        )}
        {!listing && !err && <p class="dim">Reading the folder…</p>}
        <label class="row">
          <input
            type="checkbox"
            checked={all}
            onChange={(e) => {
              const v = (e.target as HTMLInputElement).checked;
              setAll(v);
              if (listing) void open(listing.path, v);
            }}
          />
          Show every file, not only certificates and keys
        </label>
        {err && (
          <p class="error" role="alert">
            {err}
          </p>
        )}
        <div class="row">
          <button type="button" class="quiet" onClick={props.onClose}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}

function TLSChoice(props: { value: TLSMode; onChange: (m: TLSMode) => void }) {
  const options: [TLSMode, string, string][] = [
    ['', 'Off', 'Plain HTTP. Fine at home; passwords and audio cross the network unencrypted.'],
    ['self-signed', 'Self-signed', 'HTTPS with a certificate the daemon makes itself. Browsers warn once.'],
    ['files', 'Certificate files', 'HTTPS with a certificate you have, for example from your own domain.'],
  ];
  return (
    <fieldset class="remote-tls">
      <legend>HTTPS</legend>
      {options.map(([mode, label, hint]) => (
        <label key={mode || 'off'} class="remote-choice">
          <input
            type="radio"
            name="tlsMode"
            value={mode}
            checked={props.value === mode}
            onChange={() => props.onChange(mode)}
          />
          <span>
            {label} <span class="dim">{hint}</span>
          </span>
        </label>
      ))}
    </fieldset>
  );
}

interface Move {
  to: string;
  selfSigned: boolean;
}

// A path typed by hand or picked in the daemon's file browser.
function PathField(props: {
  id: string;
  label: string;
  browseLabel: string;
  value: string;
  onInput: (v: string) => void;
  onBrowse: () => void;
}) {
  return (
    <div class="remote-field">
      <label for={props.id}>{props.label}</label>
      <div class="row">
        <input
          id={props.id}
          type="text"
          class="grow"
          value={props.value}
          spellcheck={false}
          onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
        />
        <button type="button" aria-label={props.browseLabel} onClick={props.onBrowse}>
          Browse…
        </button>
      </div>
    </div>
  );
}

function Settings(props: { view: ServerView; onApplied: (c: ServerConfig, urls: string[] | null) => void; onMove: (m: Move) => void }) {
  const current = props.view.config;
  const [form, setForm] = useState<SettingsForm>(() => formOf(current));
  const [err, setErr] = useState('');
  const [saved, setSaved] = useState('');
  const [busy, setBusy] = useState(false);
  const [picking, setPicking] = useState<Pick | null>(null);
  useEffect(() => setForm(formOf(current)), [current]);
  const set = (patch: Partial<SettingsForm>) => {
    setForm({ ...form, ...patch });
    setSaved('');
  };
  const checked = configOf(form);
  const unchanged = checked.ok && sameConfig(checked.config, current);

  const save = async (e: Event) => {
    e.preventDefault();
    setErr('');
    setSaved('');
    if (!checked.ok) {
      setErr(checked.error);
      return;
    }
    setBusy(true);
    try {
      const sent = checked.config;
      const r = await putServer(sent);
      // The answer may still show the settings being replaced; the page goes by what it sent.
      const to = followURL(location.href, current, sent);
      if (to) {
        props.onApplied(sent, r.urls);
        props.onMove({ to, selfSigned: sent.tlsMode === 'self-signed' });
        return;
      }
      const settled = await waitForSettled(getServer, sent, realWaiting(12_000, 300));
      if (settled) {
        props.onApplied(settled.config, settled.urls);
        setSaved('Saved. The server uses the new settings.');
      } else {
        setErr(
          'The daemon did not take up the new settings, so the previous ones stay in force. A certificate or key file it cannot read is the usual cause; its log says why.',
        );
        const now = await getServer().catch(() => null);
        if (now) props.onApplied(now.config, now.urls);
        return;
      }
    } catch (x) {
      setErr(explainRemote(x));
      void checkAuth();
    } finally {
      setBusy(false);
    }
  };

  const listenPort = splitListen(form.listen)?.port;
  return (
    <form class="remote-form" onSubmit={(e) => void save(e)} aria-label="Web server settings">
      <label class="remote-field">
        <span>Listen address</span>
        <input
          type="text"
          value={form.listen}
          spellcheck={false}
          onInput={(e) => set({ listen: (e.target as HTMLInputElement).value })}
        />
        <span class="dim">
          {listenPort
            ? `Port ${listenPort}. An empty host (":${listenPort}") listens on every network of this computer.`
            : 'Host and port, such as :7300 or 192.168.1.5:7300.'}
        </span>
      </label>
      <TLSChoice value={form.tlsMode} onChange={(m) => set({ tlsMode: m })} />
      {form.tlsMode === 'files' && (
        <div class="remote-files-pick">
          <PathField
            id="remote-cert"
            label="Certificate file"
            browseLabel="Browse for the certificate file"
            value={form.certPath}
            onInput={(v) => set({ certPath: v })}
            onBrowse={() => setPicking('cert')}
          />
          <PathField
            id="remote-key"
            label="Key file"
            browseLabel="Browse for the key file"
            value={form.keyPath}
            onInput={(v) => set({ keyPath: v })}
            onBrowse={() => setPicking('key')}
          />
          <p class="dim">
            The files are read on the daemon’s computer. A certificate renewed on disk is picked up at the next
            connection.
          </p>
        </div>
      )}
      <label class="remote-field">
        <span>Host name</span>
        <input
          type="text"
          value={form.hostname}
          spellcheck={false}
          placeholder="shack.example.net"
          onInput={(e) => set({ hostname: (e.target as HTMLInputElement).value })}
        />
        <span class="dim">
          The name browsers elsewhere use to reach the station (names joined by commas for several). Requests for other
          names are refused, so set it before using one. Needs an access password.
        </span>
      </label>
      <label class="remote-field">
        <span>rigctld port</span>
        <input
          type="text"
          inputMode="numeric"
          class="remote-port num"
          value={form.rigctldPort}
          placeholder="off"
          onInput={(e) => set({ rigctldPort: (e.target as HTMLInputElement).value })}
        />
        <span class="dim">
          Logging and digital-mode programs on this computer can drive the radio through Hamlib’s rigctld protocol on
          this port (4532 is usual). Empty turns it off.
        </span>
      </label>
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
      {saved && (
        <p class="ok" role="status">
          {saved}
        </p>
      )}
      <div class="row">
        <button type="submit" class="primary" disabled={busy || unchanged}>
          {busy ? 'Applying…' : 'Apply'}
        </button>
        <button type="button" class="quiet" disabled={busy || unchanged} onClick={() => setForm(formOf(current))}>
          Undo changes
        </button>
      </div>
      {picking && (
        <FileBrowser
          pick={picking}
          start={picking === 'cert' ? form.certPath : form.keyPath || form.certPath}
          onClose={() => setPicking(null)}
          onChoose={(path, listing) => {
            if (picking === 'cert') {
              const key = form.keyPath ? '' : siblingKey(path, listing.entries);
              set({ certPath: path, ...(key ? { keyPath: key } : {}) });
            } else {
              set({ keyPath: path });
            }
            setPicking(null);
          }}
        />
      )}
    </form>
  );
}

function Tailscale(props: { authEnabled: boolean; onMove: (m: Move) => void; onApplied: (c: ServerConfig, urls: string[] | null) => void; config: ServerConfig }) {
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [loadErr, setLoadErr] = useState('');
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState<'' | 'status' | 'cert'>('');
  const load = async () => {
    setBusy('status');
    setLoadErr('');
    try {
      setStatus(await getRemoteStatus());
    } catch (e) {
      setLoadErr(explainRemote(e));
    } finally {
      setBusy('');
    }
  };
  useEffect(() => {
    void load();
  }, []);
  const issue = async () => {
    setBusy('cert');
    setErr('');
    try {
      const r = await issueCert();
      const to = followURL(location.href, props.config, r.config);
      props.onApplied(r.config, r.urls);
      if (to) props.onMove({ to, selfSigned: false });
    } catch (e) {
      setErr(explainRemote(e));
    } finally {
      setBusy('');
    }
  };
  const state = !status
    ? ''
    : !status.installed
      ? 'Not installed'
      : status.running && !status.detail
        ? 'Running'
        : status.running
          ? 'Running, not ready'
          : 'Not running';
  const ready = !!status?.running && !!status.dnsName;
  return (
    <>
      <p class="dim">
        Tailscale joins your own devices into a private network wherever they are. With it, this station gets a name
        on that network and a certificate browsers trust.
      </p>
      {loadErr && (
        <p class="error" role="alert">
          Could not read Tailscale’s state: {loadErr}
        </p>
      )}
      {status && (
        <dl class="remote-status" aria-label="Tailscale status">
          <dt>State</dt>
          <dd>
            <span class={`pill ${ready && !status.detail ? 'ok' : status.installed ? 'warn' : 'bad'}`}>{state}</span>
          </dd>
          {status.dnsName && (
            <>
              <dt>Name</dt>
              <dd class="remote-mono">{status.dnsName}</dd>
            </>
          )}
          {status.detail && (
            <>
              <dt>Note</dt>
              <dd>{status.detail}</dd>
            </>
          )}
        </dl>
      )}
      <div class="row">
        <button type="button" class="quiet" disabled={busy !== ''} onClick={() => void load()}>
          {busy === 'status' ? 'Asking Tailscale…' : 'Ask again'}
        </button>
        <button type="button" disabled={busy !== '' || !ready || !props.authEnabled} onClick={() => void issue()}>
          {busy === 'cert' ? 'Getting the certificate…' : `Get a certificate${status?.dnsName ? ` for ${status.dnsName}` : ''}`}
        </button>
      </div>
      {status && !ready && <p class="dim">A certificate can be issued once Tailscale runs and this machine has a name.</p>}
      {ready && !props.authEnabled && <p class="warn">Set an access password first: the station becomes reachable by name.</p>}
      {busy === 'cert' && (
        <p class="dim" role="status">
          Tailscale is asking for the certificate; this can take a minute.
        </p>
      )}
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
    </>
  );
}

function Naming(props: { authEnabled: boolean; config: ServerConfig; onMove: (m: Move) => void; onApplied: (c: ServerConfig, urls: string[] | null) => void }) {
  const [hosts, setHosts] = useState<string[] | null>(null);
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const name = enrolledName(props.config);
  const go = async () => {
    setBusy(true);
    setErr('');
    try {
      const r = await enrol();
      setHosts(r.hosts ?? []);
      const to = followURL(location.href, props.config, r.config);
      props.onApplied(r.config, r.urls);
      if (to) props.onMove({ to, selfSigned: false });
    } catch (e) {
      setErr(explainRemote(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <p class="dim">
        The naming service gives the station a permanent name under {namingZone} (from your callsign where it is free)
        and a certificate for it, renewed by the daemon. The station’s addresses are published under that name.
      </p>
      <p role="status" class={name ? 'ok' : ''} aria-label="Enrolment">
        {name ? `Enrolled: the station is ${name}.` : 'Not enrolled.'}
      </p>
      {hosts && hosts.length > 0 && (
        <ul class="remote-urls" aria-label="Published names">
          {hosts.map((h) => (
            <li key={h} class="remote-mono">
              {h}
            </li>
          ))}
        </ul>
      )}
      <div class="row">
        <button type="button" class={name ? '' : 'primary'} disabled={busy || !props.authEnabled} onClick={() => void go()}>
          {busy ? 'Enrolling…' : name ? 'Enrol again' : 'Enrol'}
        </button>
      </div>
      {!props.authEnabled && (
        <p class="warn">Set an access password first: a station reachable by name needs one.</p>
      )}
      {busy && (
        <p class="dim" role="status">
          Publishing the addresses and asking for a certificate; this can take a minute.
        </p>
      )}
      {err && (
        <p class="error" role="alert">
          Enrolment failed: {err}
        </p>
      )}
    </>
  );
}

function RemoteBody() {
  const [view, setView] = useState<ServerView | null>(null);
  const [loadErr, setLoadErr] = useState('');
  const [move, setMove] = useState<Move | null>(null);
  const [passwordOpen, setPasswordOpen] = useState(false);
  const load = async () => {
    setLoadErr('');
    try {
      setView(await getServer());
    } catch (e) {
      setLoadErr(explainRemote(e));
    }
  };
  useEffect(() => {
    void load();
  }, [passwordSet.value]);
  if (loadErr) {
    return (
      <div>
        <p class="error" role="alert">
          Could not read the web server’s settings: {loadErr}
        </p>
        <button type="button" onClick={() => void load()}>
          Try again
        </button>
      </div>
    );
  }
  if (!view) return <p class="dim">Reading the web server’s settings…</p>;
  const applied = (config: ServerConfig, urls: string[] | null) =>
    setView({ ...view, config, urls, secure: config.tlsMode === 'files' });
  const c = view.config;
  return (
    <>
      {move && <Moving to={move.to} selfSigned={move.selfSigned} />}
      <section class="panel remote" aria-label="Now">
        <h2>Now</h2>
        <p>
          <span class={`pill ${c.tlsMode ? 'ok' : 'warn'}`}>{c.tlsMode ? 'HTTPS' : 'HTTP'}</span>{' '}
          <span aria-label="Connection security">{describeTLS(c.tlsMode)}</span>
          {c.tlsMode === 'self-signed' && <span class="dim"> (browsers warn about it)</span>}
        </p>
        <p>
          Access password:{' '}
          <span aria-label="Access password" class={view.authEnabled ? 'ok' : 'warn'}>
            {view.authEnabled ? 'set' : 'not set'}
          </span>{' '}
          <button type="button" class="quiet" onClick={() => setPasswordOpen(true)}>
            {view.authEnabled ? 'Change…' : 'Set a password…'}
          </button>
        </p>
        {!view.authEnabled && (
          <p class="warn">
            Without a password anyone who reaches the station can operate it. Set one before making it reachable from
            outside your home network.
          </p>
        )}
        <URLList urls={view.urls} />
      </section>
      <section class="panel remote" aria-label="Web server">
        <h2>Web server</h2>
        <Settings view={view} onApplied={applied} onMove={setMove} />
      </section>
      <section class="panel remote" aria-label="Tailscale">
        <h2>Tailscale</h2>
        <Tailscale authEnabled={view.authEnabled} config={c} onApplied={applied} onMove={setMove} />
      </section>
      <section class="panel remote" aria-label="Naming service">
        <h2>Name from {namingZone.replace(/^[^.]+\./, '')}</h2>
        <Naming authEnabled={view.authEnabled} config={c} onApplied={applied} onMove={setMove} />
      </section>
      {passwordOpen && (
        <PasswordDialog
          onClose={() => {
            setPasswordOpen(false);
            void checkAuth().then(() => load());
          }}
        />
      )}
    </>
  );
}

export function RemotePage() {
  return (
    <PageFrame title="Remote access">
      <RemoteBody />
    </PageFrame>
  );
}
