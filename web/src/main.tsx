// The control head's entry. The daemon answers every path it does not know with this page,
// so the path decides what shows: the control head at the root, the operator's other pages at
// their own paths, the not-found page anywhere else. The control head is in the first load;
// the other pages load only when needed.
import { render } from 'preact';
import './styles/theme.css';
import { ControlPage } from './pages/control';

const root = document.getElementById('app')!;
const path = location.pathname.replace(/\/+$/, '') || '/';

// The operator's other pages, each loaded only when opened.
const pages: Record<string, () => Promise<() => preact.JSX.Element>> = {
  '/sharing': () => import('./pages/sharing').then((m) => m.SharingPage),
  '/maintenance': () => import('./pages/maintenance').then((m) => m.MaintenancePage),
  '/logbook': () => import('./pages/logbook').then((m) => m.LogbookPage),
  '/remote': () => import('./pages/remote').then((m) => m.RemotePage),
};

if (path === '/' || path === '/index.html' || path === '/index') {
  render(<ControlPage />, root);
} else if (pages[path]) {
  void pages[path]().then((Page) => render(<Page />, root));
} else {
  void import('./pages/notfound').then(({ NotFoundPage }) => render(<NotFoundPage />, root));
}
