// The CW trainer's entry ("/trainer/"). It is an installable app of its own: the service worker
// keeps this page and its code, so it opens and runs with the station out of reach. The
// worker's scope is "/trainer/", so the page always runs at that address.
import { render } from 'preact';
import './styles/theme.css';
import { TrainerPage } from './pages/trainer';
import { browserStore, httpApi, ProgressSync } from './trainer/sync';

const scoped = location.pathname.startsWith('/trainer/');

if (!scoped && import.meta.env.PROD) {
  location.replace('/trainer/' + location.search + location.hash);
} else {
  if (import.meta.env.PROD && 'serviceWorker' in navigator) {
    navigator.serviceWorker.register('/trainer-sw.js', { scope: '/trainer/' }).catch((e: unknown) => {
      console.warn('the trainer will not work offline:', e);
    });
  }
  const sync = new ProgressSync(httpApi(), browserStore());
  render(<TrainerPage sync={sync} />, document.getElementById('app')!);
}
