// Shown for a path the client does not know.
export function NotFoundPage() {
  return (
    <main class="panel" style={{ maxWidth: '28rem', margin: '15vh auto', textAlign: 'center' }}>
      <h1>Page not found</h1>
      <p class="dim">Nothing lives at {location.pathname}.</p>
      <p>
        <a href="/" style={{ color: 'var(--accent)' }}>
          Back to the radio
        </a>
      </p>
    </main>
  );
}
