// The control head's entry. The daemon answers every path it does not know with this page,
// so the path decides what shows: the control head at the root, the not-found page anywhere
// else. The control head is in the first load; the not-found page loads only when needed.
import { render } from 'preact';
import './styles/theme.css';
import { ControlPage } from './pages/control';

const root = document.getElementById('app')!;
const path = location.pathname.replace(/\/+$/, '') || '/';

if (path === '/' || path === '/index.html' || path === '/index') {
  render(<ControlPage />, root);
} else {
  void import('./pages/notfound').then(({ NotFoundPage }) => render(<NotFoundPage />, root));
}
