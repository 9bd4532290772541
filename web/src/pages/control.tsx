// The control head: the radio's front panel in the browser. It checks the login first, then
// opens the live channel and lays the panels out; each panel reads only the signals it shows.
import { computed } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { logout } from '../lib/api';
import { auth, checkAuth, connect, disconnect, link, snapshot } from '../state/store';
import { tuneBy } from '../state/tune';
import { BandBar } from '../ui/bandbar';
import { CWPanel } from '../ui/cw';
import { FrequencyDisplay, SubFrequency, setTuneStep, tuneStep } from '../ui/frequency';
import { FunctionsPanel, LevelsPanel } from '../ui/levels';
import { LinkBar } from '../ui/linkbar';
import { FirstPasswordScreen, LoginScreen, PasswordDialog } from '../ui/login';
import { MetersPanel } from '../ui/meters';
import { ModePanel } from '../ui/mode';
import { Notices } from '../ui/notices';
import { PeoplePanel } from '../ui/people';
import { PresetsPanel } from '../ui/presets';
import { ScopePanel } from '../ui/scope';
import { SpotsPanel } from '../ui/spots';
import { VfoPanel } from '../ui/vfo';
import '../ui/control.css';
import { FT8Slot, SetupSlot, TransmitSlot } from './control-slots';

// Keys that work anywhere on the page except while typing into a field.
function useTuningKeys(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
      switch (e.key) {
        case 'ArrowUp':
        case 'ArrowDown':
          e.preventDefault();
          tuneBy((e.key === 'ArrowUp' ? 1 : -1) * tuneStep.value * (e.shiftKey ? 10 : 1));
          break;
        case '[':
          setTuneStep(tuneStep.value * 10);
          break;
        case ']':
          setTuneStep(tuneStep.value / 10);
          break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

// What the layout itself depends on; the panels read the rest, each for itself, so a new
// snapshot re-renders the panels but not the page around them.
const unconfigured = computed(() => snapshot.value?.configured === false);
const waiting = computed(() => !snapshot.value && link.value !== 'open');

function ModeBadge() {
  const s = snapshot.value;
  return (
    <>
      <span class="mode-badge">
        {s?.mode ?? ''}
        {s?.dataMode ? '-D' : ''}
      </span>
      <span class="dim">{s?.band ?? ''}</span>
    </>
  );
}

function ControlHead() {
  const [account, setAccount] = useState(false);
  useTuningKeys();
  return (
    <div class="control">
      <LinkBar
        onAccount={() => setAccount(true)}
        onLogout={async () => {
          disconnect();
          await logout().catch(() => undefined);
          auth.value = 'login';
        }}
      />
      {unconfigured.value ? (
        <SetupSlot />
      ) : (
        <main class="control-grid">
          <section class="panel vfo-main" aria-label="Tuning">
            <div class="freq-row">
              <FrequencyDisplay />
              <div class="freq-side">
                <ModeBadge />
                <SubFrequency />
              </div>
            </div>
            <BandBar />
            <ModePanel />
            <VfoPanel />
          </section>
          <MetersPanel />
          <ScopePanel />
          <FT8Slot />
          <TransmitSlot />
          <FunctionsPanel />
          <LevelsPanel />
          <PresetsPanel />
          <CWPanel />
          <SpotsPanel />
          <PeoplePanel />
          {waiting.value && <p class="dim loading">Connecting to the daemon…</p>}
        </main>
      )}
      <Notices />
      {account && <PasswordDialog onClose={() => setAccount(false)} />}
    </div>
  );
}

export function ControlPage() {
  const view = auth.value;
  useEffect(() => {
    let stop = false;
    const ask = async () => {
      while (!stop && (await checkAuth()) === 'checking') {
        await new Promise((r) => setTimeout(r, 1000));
      }
    };
    void ask();
    return () => {
      stop = true;
    };
  }, []);
  useEffect(() => {
    if (view === 'ok') connect();
    else disconnect();
  }, [view]);
  if (view === 'login') return <LoginScreen />;
  if (view === 'first') return <FirstPasswordScreen />;
  if (view === 'checking') return <Notices />;
  return <ControlHead />;
}
