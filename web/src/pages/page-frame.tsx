// The frame of the operator's pages other than the control head: the same login gate (a
// password-protected station shows its login first), a top bar with the links between pages,
// and the page's own content below. The frame opens no live channel; a page that needs one
// (the logbook, to tune the radio to a park spot) opens its own while it is shown.
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { auth, checkAuth } from '../state/store';
import { FirstPasswordScreen, LoginScreen } from '../ui/login';
import { PageNav } from '../ui/nav';
import { Notices } from '../ui/notices';
import '../ui/control.css';

export function PageFrame(props: { title: string; children: ComponentChildren }) {
  const view = auth.value;
  useEffect(() => {
    document.title = `${props.title} · Quillmoor`;
    let stop = false;
    const ask = async () => {
      while (!stop && (await checkAuth()) === 'checking') {
        await new Promise((r) => setTimeout(r, 1000));
      }
    };
    void ask();
    return () => {
      stop = true;
    };
  }, []);
  if (view === 'login') return <LoginScreen />;
  if (view === 'first') return <FirstPasswordScreen />;
  if (view === 'checking') return <p class="dim loading">Asking the daemon…</p>;
  return (
    <div class="control">
      <header class="linkbar">
        <span class="brand">Quillmoor</span>
        <PageNav />
      </header>
      <main class="page-body">
        <h1 class="page-title">{props.title}</h1>
        {props.children}
      </main>
      <Notices />
    </div>
  );
}
