// Spots: DX-cluster spots and Reverse Beacon Network reports of this station; a click tunes.
import { ago, formatFreq } from '../lib/format';
import { send, snapshot } from '../state/store';
import { tuneTo } from '../state/tune';

const shown = 30;

export function SpotsPanel() {
  const s = snapshot.value;
  if (!s) return null;
  const dx = [...(s.dxSpots ?? [])].reverse().slice(0, shown);
  const rbn = [...(s.spots ?? [])].reverse().slice(0, shown);
  if (!s.clusterOn && !s.rbnOn && !dx.length && !rbn.length) return null;
  const now = Date.now();
  const tune = (hz: number, mode?: string) => {
    tuneTo(hz);
    if (mode && ['CW', 'USB', 'LSB', 'AM', 'FM', 'RTTY'].includes(mode) && mode !== s.mode) {
      send('setMode', { mode, filter: s.filter >= 1 && s.filter <= 3 ? s.filter : 1 });
    }
  };
  return (
    <section class="panel spots" aria-label="Spots">
      <h2>
        Spots{' '}
        <span class="dim">
          {s.clusterOn ? (s.clusterConnected ? 'cluster connected' : 'cluster connecting…') : ''}
          {s.rbnOn ? ' · RBN on' : ''}
        </span>
      </h2>
      {dx.length > 0 && (
        <table class="spot-table" aria-label="Cluster spots">
          <tbody>
            {dx.map((p, i) => (
              <tr key={`${p.at}-${p.dx}-${i}`} onClick={() => tune(p.freqHz, p.mode)} tabIndex={0} onKeyDown={(e) => e.key === 'Enter' && tune(p.freqHz, p.mode)}>
                <td class="num">{formatFreq(p.freqHz)}</td>
                <td class="call">{p.dx}</td>
                <td class="dim">{p.mode ?? ''}</td>
                <td class="dim ellipsis">{p.comment ?? ''}</td>
                <td class="dim num">{ago(p.at, now)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {rbn.length > 0 && (
        <table class="spot-table" aria-label="Heard by the RBN">
          <tbody>
            {rbn.map((p, i) => (
              <tr key={`${p.at}-${p.spotter}-${i}`} onClick={() => tune(p.freqHz)} tabIndex={0} onKeyDown={(e) => e.key === 'Enter' && tune(p.freqHz)}>
                <td class="num">{formatFreq(p.freqHz)}</td>
                <td class="call">{p.spotter}</td>
                <td class="dim num">{p.snr} dB</td>
                <td class="dim num">{p.wpm > 0 ? `${p.wpm} wpm` : p.mode}</td>
                <td class="dim num">{ago(p.at, now)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
