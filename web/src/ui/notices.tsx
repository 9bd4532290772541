// Errors and refusals, shown briefly at the bottom of the screen.
import { dismiss, notices } from '../state/store';

export function Notices() {
  const list = notices.value;
  return (
    <div class="notices" role="log" aria-live="assertive" aria-label="Messages">
      {list.map((n) => (
        <div key={n.id} class="notice-item" role="alert">
          <span>{n.text}</span>
          <button class="quiet" aria-label="Dismiss" onClick={() => dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
