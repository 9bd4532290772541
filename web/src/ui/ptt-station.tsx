// Push-to-talk and receive audio wired to the live channel: one receive player and one
// microphone per page, fed and gated by the store. Panels import the two components below.
import { effect, untracked } from '@preact/signals';
import { RxPlayer } from '../lib/audio/player';
import { TxCapture } from '../lib/audio/capture';
import { holderId, link, onAudio, send, sendBinary, snapshot } from '../state/store';
import { PttController } from './ptt-control';
import { makeWorkerTicker } from './ptt-ticker';
import { PttPanel } from './ptt';
import { RxAudio } from './rx-audio';

let wired: { ptt: PttController; player: RxPlayer } | null = null;

// Builds the page's player and push-to-talk on first use and ties them to the channel.
export function stationAudio(): { ptt: PttController; player: RxPlayer } {
  if (wired) return wired;
  const player = new RxPlayer();
  onAudio((f) => player.feed(f));
  const capture = new TxCapture();
  capture.onFrame = (frame) => {
    sendBinary(frame);
  };
  const ptt = new PttController({
    sendPtt: (on) => send('ptt', { on }),
    sendKeepalive: () => send('pttKeepalive', {}),
    makeTicker: makeWorkerTicker,
    now: () => Date.now(),
    capture: TxCapture.unavailableReason() ? null : capture,
  });
  // The effects follow the channel's signals only; what the controller reads and writes of its
  // own signals must not feed back into them.
  let wasOpen = false;
  effect(() => {
    const open = link.value === 'open';
    const id = holderId.value;
    untracked(() => ptt.setChannel(open, id));
    // After a reconnection, play what arrives now rather than what queued before.
    if (open && !wasOpen) player.clear();
    wasOpen = open;
  });
  effect(() => {
    const s = snapshot.value;
    if (s) untracked(() => ptt.onSnapshot(s));
  });
  wired = { ptt, player };
  return wired;
}

export function StationPtt() {
  const { ptt } = stationAudio();
  const s = snapshot.value;
  return (
    <PttPanel
      ptt={ptt}
      stationTransmitting={!!s && (s.transmitting || s.txKeyed)}
      askForTransmitter={() => send('askTX', {})}
    />
  );
}

export function StationAudio() {
  const { player } = stationAudio();
  const s = snapshot.value;
  return <RxAudio player={player} available={!!s?.audio.available} />;
}
