// Links between the client's pages, shown in the top bar of each. A page that is its own
// entry (the trainer) is a plain link too: the browser loads it whole.
import './nav.css';

export interface PageLink {
  href: string;
  label: string;
}

export const pageLinks: PageLink[] = [
  { href: '/', label: 'Radio' },
  { href: '/logbook', label: 'Logbook' },
  { href: '/sharing', label: 'Sharing' },
  { href: '/remote', label: 'Remote access' },
  { href: '/trainer/', label: 'CW trainer' },
  { href: '/maintenance', label: 'Maintenance' },
];

function here(href: string): boolean {
  const path = location.pathname.replace(/\/+$/, '') || '/';
  return (href.replace(/\/+$/, '') || '/') === path;
}

export function PageNav() {
  return (
    <nav class="page-nav" aria-label="Pages">
      {pageLinks.map((l) => (
        <a key={l.href} href={l.href} aria-current={here(l.href) ? 'page' : undefined}>
          {l.label}
        </a>
      ))}
    </nav>
  );
}
