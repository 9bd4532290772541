// The read-only spectator view, opened with a shared key.
export function SpectatePage() {
  return (
    <main class="panel" style={{ maxWidth: '28rem', margin: '15vh auto', textAlign: 'center' }}>
      <h1>Quillmoor</h1>
      <p class="dim">Spectator view</p>
    </main>
  );
}
