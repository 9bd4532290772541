// The login screen, the first-password offer, and the password change dialog.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { ApiError, login, setPassword } from '../lib/api';
import { auth, checkAuth, dismissFirstRun, passwordSet } from '../state/store';

const minLength = 6;

function message(e: unknown): string {
  if (e instanceof ApiError) return e.status === 0 ? 'The daemon is not answering; try again in a moment.' : e.message;
  return String(e);
}

export function LoginScreen() {
  const [pw, setPw] = useState('');
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  return (
    <main class="gate">
      <form
        class="panel gate-card"
        onSubmit={async (e) => {
          e.preventDefault();
          setBusy(true);
          setErr('');
          try {
            await login(pw);
            setPw('');
            auth.value = 'ok';
          } catch (x) {
            setErr(message(x));
          } finally {
            setBusy(false);
          }
        }}
      >
        <h1>Quillmoor</h1>
        <p class="dim">This station is protected by a password.</p>
        <input type="text" name="username" autoComplete="username" value="quillmoor" hidden readOnly />
        <label>
          Password
          <input
            type="password"
            autoComplete="current-password"
            autoFocus
            value={pw}
            onInput={(e) => setPw((e.target as HTMLInputElement).value)}
          />
        </label>
        {err && (
          <p class="error" role="alert">
            {err}
          </p>
        )}
        <button type="submit" class="primary" disabled={busy || !pw}>
          Log in
        </button>
      </form>
    </main>
  );
}

// Sets a password (the first one, with `current` empty) and logs straight in with it, since
// the daemon logs every browser out when the password changes.
async function changeAndLogin(current: string, next: string): Promise<void> {
  await setPassword(current, next);
  await login(next);
  passwordSet.value = true;
  auth.value = 'ok';
}

function PasswordFields(props: {
  askCurrent: boolean;
  submitText: string;
  onDone: () => void;
  extra?: ComponentChildren;
}) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const tooShort = next.length > 0 && new TextEncoder().encode(next).length < minLength;
  const mismatch = again.length > 0 && again !== next;
  return (
    <form
      class="password-form"
      onSubmit={async (e) => {
        e.preventDefault();
        if (tooShort || mismatch || !next) return;
        setBusy(true);
        setErr('');
        try {
          await changeAndLogin(current, next);
          props.onDone();
        } catch (x) {
          setErr(message(x));
          // The password may have changed even though the login after it failed.
          void checkAuth();
        } finally {
          setBusy(false);
        }
      }}
    >
      <input type="text" name="username" autoComplete="username" value="quillmoor" hidden readOnly />
      {props.askCurrent && (
        <label>
          Current password
          <input
            type="password"
            autoComplete="current-password"
            value={current}
            onInput={(e) => setCurrent((e.target as HTMLInputElement).value)}
          />
        </label>
      )}
      <label>
        New password
        <input
          type="password"
          autoComplete="new-password"
          autoFocus={!props.askCurrent}
          value={next}
          onInput={(e) => setNext((e.target as HTMLInputElement).value)}
        />
      </label>
      <label>
        New password again
        <input
          type="password"
          autoComplete="new-password"
          value={again}
          onInput={(e) => setAgain((e.target as HTMLInputElement).value)}
        />
      </label>
      {tooShort && <p class="error">At least {minLength} characters.</p>}
      {mismatch && <p class="error">The two passwords differ.</p>}
      {err && (
        <p class="error" role="alert">
          {err}
        </p>
      )}
      <div class="row">
        <button type="submit" class="primary" disabled={busy || !next || tooShort || again !== next}>
          {props.submitText}
        </button>
        {props.extra}
      </div>
    </form>
  );
}

export function FirstPasswordScreen() {
  return (
    <main class="gate">
      <div class="panel gate-card">
        <h1>Welcome to Quillmoor</h1>
        <p>
          Anyone who can reach this computer can now tune and key your radio. Set a password to keep the
          station yours; it is needed for access from outside your home network.
        </p>
        <PasswordFields
          askCurrent={false}
          submitText="Set password"
          onDone={() => undefined}
          extra={
            <button type="button" class="quiet" onClick={dismissFirstRun}>
              Not now
            </button>
          }
        />
      </div>
    </main>
  );
}

export function PasswordDialog(props: { onClose: () => void }) {
  const had = passwordSet.value;
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="panel dialog" role="dialog" aria-modal="true" aria-label={had ? 'Change the password' : 'Set a password'}>
        <h2>{had ? 'Change the password' : 'Set a password'}</h2>
        {had && <p class="dim">Every other browser will have to log in again.</p>}
        <PasswordFields
          askCurrent={had}
          submitText={had ? 'Change password' : 'Set password'}
          onDone={props.onClose}
          extra={
            <button type="button" class="quiet" onClick={props.onClose}>
              Cancel
            </button>
          }
        />
      </div>
    </div>
  );
}
