// The not-found page's entry, for the daemon's 404.html.
import { render } from 'preact';
import './styles/theme.css';
import { NotFoundPage } from './pages/notfound';

render(<NotFoundPage />, document.getElementById('app')!);
