// The sharing page: a spectator link that lets someone watch and listen to the station without
// operating it. The operator creates it, copies it to hand out, and revokes it; a revoked link
// stops working at once, for those already watching too.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../lib/api';
import { PageFrame } from './page-frame';
import { createLink, getSpectate, linkView, revokeLink, type SpectateState } from './sharing-model';
import './sharing.css';

function message(e: unknown): string {
  if (e instanceof ApiError) return e.status === 0 ? 'The daemon is not answering; try again in a moment.' : e.message;
  return String(e);
}

// Copies through the clipboard API where the browser allows it (a secure page), else through
// the selected text of the field, which works on a plain-HTTP address too.
async function copyText(text: string, field: HTMLInputElement | null): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Refused (no permission, page not focused): fall back to the selection.
  }
  if (!field) return false;
  field.focus();
  field.select();
  try {
    return document.execCommand('copy');
  } catch {
    return false;
  }
}

type Busy = '' | 'create' | 'revoke';

function SpectatorLink() {
  const [state, setState] = useState<SpectateState | null>(null);
  const [loadErr, setLoadErr] = useState('');
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState<Busy>('');
  const [confirming, setConfirming] = useState(false);
  const [copied, setCopied] = useState<'' | 'yes' | 'no'>('');
  const [revoked, setRevoked] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  const load = async () => {
    setLoadErr('');
    try {
      setState(await getSpectate());
    } catch (e) {
      setLoadErr(message(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const act = async (what: Exclude<Busy, ''>) => {
    setBusy(what);
    setErr('');
    setCopied('');
    try {
      const next = what === 'create' ? await createLink() : await revokeLink();
      setState(next);
      setRevoked(what === 'revoke');
      setConfirming(false);
    } catch (e) {
      setErr(message(e));
    } finally {
      setBusy('');
    }
  };

  if (loadErr) {
    return (
      <div>
        <p class="error" role="alert">
          Could not read the sharing settings: {loadErr}
        </p>
        <button type="button" onClick={() => void load()}>
          Try again
        </button>
      </div>
    );
  }
  if (!state) return <p class="dim">Reading the sharing settings…</p>;

  const view = linkView(state, location.origin);
  return (
    <div class="sharing">
      {view.url ? (
        <>
          <p role="status" class="sharing-state on">
            Sharing is on. Anyone with this link can watch and listen.
          </p>
          <div class="sharing-link row">
            <input
              ref={field}
              class="sharing-url"
              type="text"
              readOnly
              aria-label="Spectator link"
              value={view.url}
              onFocus={(e) => (e.target as HTMLInputElement).select()}
            />
            <button
              type="button"
              class="primary"
              onClick={async () => setCopied((await copyText(view.url, field.current)) ? 'yes' : 'no')}
            >
              Copy link
            </button>
            <a class="button-like" href={view.url} target="_blank" rel="noopener noreferrer">
              Open
            </a>
          </div>
          {copied === 'yes' && (
            <p class="ok" role="status">
              Copied to the clipboard.
            </p>
          )}
          {copied === 'no' && (
            <p class="warn" role="status">
              This browser did not allow copying; select the link and copy it yourself.
            </p>
          )}
          {view.warning && <p class="warn">{view.warning}</p>}
          {confirming ? (
            <div class="sharing-confirm" role="group" aria-label="Confirm revoking">
              <p>Revoke this link? Anyone watching through it is cut off, and it will never open the station again.</p>
              <div class="row">
                <button type="button" class="danger" disabled={busy !== ''} onClick={() => void act('revoke')}>
                  {busy === 'revoke' ? 'Revoking…' : 'Revoke link'}
                </button>
                <button type="button" class="quiet" disabled={busy !== ''} onClick={() => setConfirming(false)}>
                  Keep it
                </button>
              </div>
            </div>
          ) : (
            <div class="row">
              <button type="button" class="danger" disabled={busy !== ''} onClick={() => setConfirming(true)}>
                Revoke…
              </button>
              <button
                type="button"
                disabled={busy !== ''}
                title="The current link stops working"
                onClick={() => void act('create')}
              >
                {busy === 'create' ? 'Making a new link…' : 'Replace with a new link'}
              </button>
            </div>
          )}
        </>
      ) : (
        <>
          <p role="status" class="sharing-state">
            {revoked ? 'The link is revoked: it no longer opens the station.' : 'No link is shared.'}
          </p>
          <p class="dim">
            A spectator link lets someone follow the station read-only: frequency, mode, meters, the scope and
            waterfall, and the receive audio. They cannot tune or transmit. Each new link has a key of its own.
          </p>
          <button type="button" class="primary" disabled={busy !== ''} onClick={() => void act('create')}>
            {busy === 'create' ? 'Creating…' : 'Create a spectator link'}
          </button>
        </>
      )}
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
    </div>
  );
}

export function SharingPage() {
  return (
    <PageFrame title="Sharing">
      <section class="panel" aria-label="Spectator link">
        <h2>Spectator link</h2>
        <SpectatorLink />
      </section>
    </PageFrame>
  );
}
