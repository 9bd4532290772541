// The spectator page's entry ("/spectate?key=...").
import { render } from 'preact';
import './styles/theme.css';
import { SpectatePage } from './pages/spectate';

render(<SpectatePage />, document.getElementById('app')!);
