// Receive audio controls: a listen button (browsers start sound only from a click), volume and
// mute, and a small readout of the playout buffer so a choppy link can be told from a quiet band.
import { useEffect, useState } from 'preact/hooks';
import type { RxPlayer } from '../lib/audio/player';
import type { RxStats } from '../lib/audio/rx-protocol';
import './rx-audio.css';

const VOLUME_KEY = 'quillmoor.rxVolume';

function storedVolume(): number {
  try {
    const v = Number(localStorage.getItem(VOLUME_KEY));
    return Number.isFinite(v) && v > 0 && v <= 1 ? v : 0.8;
  } catch {
    return 0.8;
  }
}

export function RxAudio({ player, available }: { player: RxPlayer; available: boolean }) {
  const [on, setOn] = useState(player.running);
  const [muted, setMuted] = useState(false);
  const [volume, setVolume] = useState(storedVolume);
  const [stats, setStats] = useState<RxStats | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    player.setVolume(volume);
    player.onStats = setStats;
    return () => {
      player.onStats = null;
    };
  }, [player]);

  const listen = async () => {
    setError('');
    try {
      await player.start();
      player.setVolume(volume);
      player.setMuted(muted);
      setOn(true);
    } catch (e) {
      setError(`no sound output: ${e instanceof Error ? e.message : String(e)}`);
    }
  };

  return (
    <section class="rx-audio" aria-label="Receive audio">
      {!on ? (
        <button type="button" onClick={listen} disabled={!available} title={available ? '' : 'the radio sends no audio'}>
          Listen
        </button>
      ) : (
        <button
          type="button"
          aria-pressed={muted}
          onClick={() => {
            player.setMuted(!muted);
            setMuted(!muted);
          }}
        >
          {muted ? 'Unmute' : 'Mute'}
        </button>
      )}
      <input
        type="range"
        min="0"
        max="1"
        step="0.01"
        value={volume}
        aria-label="Volume"
        onInput={(e) => {
          const v = Number(e.currentTarget.value);
          setVolume(v);
          player.setVolume(v);
          try {
            localStorage.setItem(VOLUME_KEY, String(v));
          } catch {
            // Private windows may refuse storage; the volume still applies now.
          }
        }}
      />
      <span class="rx-audio-buf num" title="audio waiting to play">
        {on && stats ? (stats.playing ? `${Math.round(stats.fillMs)} ms` : 'buffering') : ''}
      </span>
      {error && (
        <span class="rx-audio-error" role="alert">
          {error}
        </span>
      )}
    </section>
  );
}
