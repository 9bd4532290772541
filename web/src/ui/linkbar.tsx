// The top bar: is the page talking to the daemon, is the daemon talking to the radio, and
// what went wrong last. Also the account menu (password, log out) and the link switch.
import { useEffect, useState } from 'preact/hooks';
import { PageNav } from './nav';
import { daemonUp, link, passwordSet, retryAt, send, snapshot } from '../state/store';

function useNow(periodMs: number, on: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setNow(Date.now()), periodMs);
    return () => clearInterval(t);
  }, [on, periodMs]);
  return now;
}

export function LinkBar(props: { onAccount: () => void; onLogout: () => void }) {
  const s = snapshot.value;
  const l = link.value;
  const waiting = l !== 'open' && retryAt.value > 0;
  const now = useNow(250, waiting);
  let page: { cls: string; text: string };
  if (l === 'open') page = { cls: 'ok', text: 'Live' };
  else if (l === 'connecting') page = { cls: 'warn', text: 'Connecting…' };
  else if (daemonUp.value === false) page = { cls: 'bad', text: 'Daemon not answering' };
  else {
    const secs = Math.max(0, Math.ceil((retryAt.value - now) / 1000));
    page = { cls: 'warn', text: waiting && secs > 0 ? `Reconnecting in ${secs} s` : 'Reconnecting…' };
  }
  let radio: { cls: string; text: string } | null = null;
  if (s && l === 'open') {
    if (!s.configured) radio = { cls: 'warn', text: 'No radio set up' };
    else if (s.paused) radio = { cls: 'warn', text: 'Radio link switched off' };
    else if (s.connected) radio = { cls: 'ok', text: s.model || s.transport };
    else radio = { cls: 'bad', text: 'Radio not connected' };
  }
  return (
    <header class="linkbar">
      <span class="brand">Quillmoor</span>
      <PageNav />
      <span class={`pill ${page.cls}`} role="status" aria-label="Connection to the daemon">
        {page.text}
      </span>
      {radio && (
        <span class={`pill ${radio.cls}`} role="status" aria-label="Radio link" title={s?.transport}>
          {radio.text}
        </span>
      )}
      {s?.transmitting && <span class="pill tx">ON AIR</span>}
      {s && !s.allowTx && <span class="pill dim" title="Start the daemon with -allow-tx to transmit">RX only</span>}
      {s?.linkError && l === 'open' && (
        <span class="link-error error" role="alert" title={s.linkError}>
          {s.linkError}
        </span>
      )}
      <span class="grow" />
      {s && l === 'open' && s.configured && (
        <button class="quiet" onClick={() => send(s.paused ? 'reconnect' : 'disconnect', {})}>
          {s.paused ? 'Connect radio' : 'Release radio'}
        </button>
      )}
      <button class="quiet" onClick={props.onAccount}>
        {passwordSet.value ? 'Password' : 'Set a password'}
      </button>
      {passwordSet.value && (
        <button class="quiet" onClick={props.onLogout}>
          Log out
        </button>
      )}
    </header>
  );
}
