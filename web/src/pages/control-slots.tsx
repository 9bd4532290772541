// Places in the control head where panels of their own mount: the transmit controls (push to
// talk, receive audio) and the radio setup shown while no radio is set up.
import { snapshot } from '../state/store';
import { StationAudio, StationPtt } from '../ui/ptt-station';
import { LazySetupWizard, RadioSetupButton } from './setup-lazy';

export { FT8Slot } from './ft8-lazy';

export function TransmitSlot() {
  const s = snapshot.value;
  if (!s) return null;
  return (
    <section class="panel transmit" aria-label="Transmit and audio">
      <h2>Transmit and audio</h2>
      <StationPtt />
      <div class="row transmit-foot">
        <StationAudio />
        <RadioSetupButton />
      </div>
    </section>
  );
}

export function SetupSlot() {
  return <LazySetupWizard />;
}
