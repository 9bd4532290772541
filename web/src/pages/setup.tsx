// The radio setup wizard: shown while no radio is set up, and on request from the control head.
// Four short steps: how the radio is connected, where it is (with a serial sweep or a network
// scan to find it), the station and audio, then a test and the save. Saved profiles can be
// applied from the first step.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { ApiError } from '../lib/api';
import {
  applyProfile,
  deleteProfile,
  getAudioDevices,
  getConfig,
  getPorts,
  getProfiles,
  putConfig,
  saveProfile,
  scanNetwork,
  sweepSerial,
  testConfig,
  utf8Length,
  type AudioDevice,
  type FoundRadio,
  type PortEntry,
  type ProfileSummary,
  type RadioConfig,
  type SweepResult,
  type TestResult,
} from './setup-api';
import {
  AUDIO_RATES,
  BAUDS,
  MODELS,
  emptyConfig,
  formatCIVAddr,
  fromScan,
  lanPassKept,
  fromSweep,
  missing,
  parseCIVAddr,
  recordToSave,
  secretIsStored,
} from './setup-model';
import './setup.css';

const STEPS = ['Connection', 'Radio', 'Station', 'Test and save'];

function errText(e: unknown): string {
  if (e instanceof ApiError) {
    if (e.status === 429) return `${e.message}: it was started from another window; try again when it has finished`;
    return e.message;
  }
  if (e instanceof DOMException && e.name === 'AbortError') return 'stopped';
  return e instanceof Error ? e.message : String(e);
}

// A slow request (a sweep can take a minute) with a running clock and a way to stop waiting.
function useSlow<T>() {
  const [busy, setBusy] = useState(false);
  const [secs, setSecs] = useState(0);
  const ctl = useRef<AbortController | null>(null);
  useEffect(() => () => ctl.current?.abort(), []);
  const run = async (fn: (signal: AbortSignal) => Promise<T>): Promise<T> => {
    ctl.current?.abort();
    const c = new AbortController();
    ctl.current = c;
    setBusy(true);
    setSecs(0);
    const started = Date.now();
    const id = setInterval(() => setSecs(Math.floor((Date.now() - started) / 1000)), 500);
    try {
      return await fn(c.signal);
    } finally {
      clearInterval(id);
      if (ctl.current === c) {
        ctl.current = null;
        setBusy(false);
      }
    }
  };
  return { busy, secs, run, stop: () => ctl.current?.abort() };
}

function Field({ label, hint, children }: { label: string; hint?: string; children: ComponentChildren }) {
  return (
    <label class="setup-field">
      <span class="setup-label">{label}</span>
      {children}
      {hint && <span class="setup-hint">{hint}</span>}
    </label>
  );
}

function Problem({ text }: { text: string }) {
  return text ? (
    <p class="setup-problem" role="alert">
      {text}
    </p>
  ) : null;
}

export interface SetupWizardProps {
  // Called after a save or a profile applied; the snapshot follows with the radio connecting.
  onDone?: () => void;
  // Present when the wizard was opened from the control head and may be left without saving.
  onCancel?: () => void;
}

export function SetupWizard({ onDone, onCancel }: SetupWizardProps) {
  const [stored, setStored] = useState<RadioConfig | null>(null);
  const [edits, setEdits] = useState<Partial<RadioConfig>>({});
  const [loadError, setLoadError] = useState('');
  const [step, setStep] = useState(0);
  const [profiles, setProfiles] = useState<Record<string, ProfileSummary> | null>(null);
  const [profileMsg, setProfileMsg] = useState('');
  const [devices, setDevices] = useState<AudioDevice[]>([]);

  useEffect(() => {
    getConfig().then(
      (c) => {
        setStored({ ...emptyConfig(), ...c });
        // A radio not yet chosen starts on the simulated one only when the operator picks it.
      },
      (e: unknown) => {
        setLoadError(errText(e));
        setStored(emptyConfig());
      },
    );
    getProfiles().then(
      (p) => setProfiles(p.profiles),
      () => setProfiles(null),
    );
    getAudioDevices().then(
      (d) => setDevices(d.devices),
      () => setDevices([]),
    );
  }, []);

  const draft = useMemo(() => (stored ? recordToSave(stored, edits) : null), [stored, edits]);
  if (!stored || !draft) {
    return (
      <main class="setup">
        <p class="setup-hint">Loading the radio settings…</p>
      </main>
    );
  }
  const set = (patch: Partial<RadioConfig>) => setEdits((e) => ({ ...e, ...patch }));
  const setWhole = (c: RadioConfig) => setEdits(c);
  const problem = missing(draft, stored);

  const refreshProfiles = () =>
    getProfiles().then(
      (p) => setProfiles(p.profiles),
      () => setProfiles(null),
    );

  const body = [
    <StepConnection key="c" draft={draft} set={set} profiles={profiles} profileMsg={profileMsg}
      onApply={async (name) => {
        setProfileMsg('');
        try {
          await applyProfile(name);
          onDone?.();
        } catch (e) {
          setProfileMsg(errText(e));
        }
      }}
      onDelete={async (name) => {
        setProfileMsg('');
        try {
          await deleteProfile(name);
          await refreshProfiles();
        } catch (e) {
          setProfileMsg(errText(e));
        }
      }}
    />,
    <StepRadio key="r" draft={draft} set={set} setWhole={setWhole} stored={stored} />,
    <StepStation key="s" draft={draft} set={set} devices={devices} />,
    <StepFinish key="f" draft={draft} stored={stored} onSaved={onDone} profilesAvailable={profiles !== null} onProfileSaved={refreshProfiles} />,
  ][step];

  const canNext = step === 0 ? !!draft.transport : step === 1 ? !problem : true;
  return (
    <main class="setup" aria-labelledby="setup-title">
      <header class="setup-head">
        <h1 id="setup-title">Set up your radio</h1>
        {onCancel && (
          <button type="button" class="setup-link" onClick={onCancel}>
            Close
          </button>
        )}
      </header>
      <ol class="setup-steps">
        {STEPS.map((s, i) => (
          <li key={s} class={i === step ? 'current' : i < step ? 'done' : ''} aria-current={i === step ? 'step' : undefined}>
            {s}
          </li>
        ))}
      </ol>
      <Problem text={loadError} />
      <section class="setup-body">{body}</section>
      <footer class="setup-nav">
        <button type="button" disabled={step === 0} onClick={() => setStep(step - 1)}>
          Back
        </button>
        {step < STEPS.length - 1 && (
          <button type="button" class="primary" disabled={!canNext} title={canNext ? '' : problem} onClick={() => setStep(step + 1)}>
            Next
          </button>
        )}
      </footer>
    </main>
  );
}

type StepProps = { draft: RadioConfig; set: (p: Partial<RadioConfig>) => void };

function StepConnection({
  draft,
  set,
  profiles,
  profileMsg,
  onApply,
  onDelete,
}: StepProps & {
  profiles: Record<string, ProfileSummary> | null;
  profileMsg: string;
  onApply: (name: string) => void;
  onDelete: (name: string) => void;
}) {
  const choices = [
    { v: 'serial', title: 'USB or serial cable', text: 'The radio is plugged into this computer.' },
    { v: 'lan', title: 'Network', text: "The radio is on the local network (Icom's LAN or Wi-Fi remote)." },
    { v: 'mock', title: 'Simulated radio', text: 'No hardware: try everything against a built-in radio.' },
  ];
  const names = profiles ? Object.keys(profiles).sort() : [];
  return (
    <>
      <fieldset class="setup-choices">
        <legend>How is the radio connected?</legend>
        {choices.map((c) => (
          <label key={c.v} class={`setup-choice ${draft.transport === c.v ? 'chosen' : ''}`}>
            <input type="radio" name="transport" value={c.v} checked={draft.transport === c.v} onChange={() => set({ transport: c.v })} />
            <span class="setup-choice-title">{c.title}</span>
            <span class="setup-hint">{c.text}</span>
          </label>
        ))}
      </fieldset>
      {names.length > 0 && (
        <section class="setup-profiles" aria-label="Saved profiles">
          <h2>Or use a saved profile</h2>
          <ul>
            {names.map((n) => {
              const p = profiles![n]!;
              const where = p.transport === 'mock' ? 'simulated' : p.serialPort || p.lanHost || p.transport;
              return (
                <li key={n}>
                  <span class="setup-profile-name">{n}</span>
                  <span class="setup-hint">
                    {p.model ? `${p.model}, ` : ''}
                    {where}
                  </span>
                  <button type="button" onClick={() => onApply(n)}>
                    Use
                  </button>
                  <button type="button" class="setup-link" aria-label={`Delete profile ${n}`} onClick={() => onDelete(n)}>
                    Delete
                  </button>
                </li>
              );
            })}
          </ul>
          <Problem text={profileMsg} />
        </section>
      )}
    </>
  );
}

function ModelField({ draft, set }: StepProps) {
  return (
    <Field label="Model">
      <input list="setup-models" value={draft.model} onInput={(e) => set({ model: e.currentTarget.value })} />
      <datalist id="setup-models">
        {MODELS.map((m) => (
          <option key={m} value={m} />
        ))}
      </datalist>
    </Field>
  );
}

function CIVField({ draft, set }: StepProps) {
  const [text, setText] = useState(formatCIVAddr(draft.civAddr));
  useEffect(() => setText(formatCIVAddr(draft.civAddr)), [draft.civAddr]);
  const bad = parseCIVAddr(text) === null;
  return (
    <Field label="CI-V address (hex)" hint={bad ? 'two hexadecimal digits, such as 94' : "empty for the model's default"}>
      <input
        value={text}
        maxLength={4}
        aria-invalid={bad}
        onInput={(e) => {
          const t = e.currentTarget.value;
          setText(t);
          const n = parseCIVAddr(t);
          if (n !== null) set({ civAddr: n });
        }}
      />
    </Field>
  );
}

function StepRadio({ draft, set, setWhole, stored }: StepProps & { setWhole: (c: RadioConfig) => void; stored: RadioConfig }) {
  if (draft.transport === 'serial') return <SerialRadio draft={draft} set={set} setWhole={setWhole} />;
  if (draft.transport === 'lan') return <NetworkRadio draft={draft} set={set} setWhole={setWhole} stored={stored} />;
  return (
    <>
      <p>The simulated radio answers like a real one, with a scope, meters and receive audio. Nothing more is needed here.</p>
      <ModelField draft={draft} set={set} />
    </>
  );
}

function SerialRadio({ draft, set, setWhole }: StepProps & { setWhole: (c: RadioConfig) => void }) {
  const [ports, setPorts] = useState<PortEntry[] | null>(null);
  const [portErr, setPortErr] = useState('');
  const [found, setFound] = useState<SweepResult[] | null>(null);
  const [sweepErr, setSweepErr] = useState('');
  const sweep = useSlow<{ found: SweepResult[] | null }>();
  const loadPorts = () => {
    setPortErr('');
    getPorts().then(setPorts, (e: unknown) => setPortErr(errText(e)));
  };
  useEffect(loadPorts, []);
  const known = ports?.some((p) => p.name === draft.serialPort) ?? false;
  return (
    <>
      <Field label="Serial port">
        <div class="setup-row">
          <select value={known ? draft.serialPort : ''} onChange={(e) => set({ serialPort: e.currentTarget.value })}>
            <option value="">{ports === null ? 'Looking for ports…' : ports.length ? 'Choose a port' : 'No serial ports found'}</option>
            {(ports ?? []).map((p) => (
              <option key={p.name} value={p.name}>
                {p.likelyRadio ? '★ ' : ''}
                {p.product ? `${p.name} (${p.product})` : p.name}
              </option>
            ))}
          </select>
          <button type="button" onClick={loadPorts}>
            Refresh
          </button>
        </div>
      </Field>
      <Field label="Or type the port" hint="for a port the list does not show">
        <input value={draft.serialPort} placeholder="/dev/ttyUSB0" onInput={(e) => set({ serialPort: e.currentTarget.value.trim() })} />
      </Field>
      <Problem text={portErr} />
      <div class="setup-discover">
        <button
          type="button"
          disabled={sweep.busy}
          onClick={async () => {
            setSweepErr('');
            setFound(null);
            try {
              const r = await sweep.run((signal) => sweepSerial(signal));
              setFound(r.found ?? []);
            } catch (e) {
              setSweepErr(errText(e));
            }
          }}
        >
          Find my radio
        </button>
        {sweep.busy && (
          <span class="setup-hint" role="status">
            Trying every port at each speed… <span class="num">{sweep.secs}s</span>{' '}
            <button type="button" class="setup-link" onClick={sweep.stop}>
              Stop waiting
            </button>
          </span>
        )}
      </div>
      <Problem text={sweepErr} />
      {found && found.length === 0 && <p class="setup-hint">No radio answered. Check that it is on and its CI-V (or CAT) port is set to USB.</p>}
      {found && found.length > 0 && (
        <ul class="setup-found" aria-label="Radios found">
          {found.map((r) => (
            <li key={`${r.port}-${r.baud}`}>
              <span>
                {r.model || 'radio'} on {r.port} at <span class="num">{r.baud}</span> baud
                {r.freqHz ? <span class="num"> ({(r.freqHz / 1e6).toFixed(3)} MHz)</span> : null}
              </span>
              <button type="button" onClick={() => setWhole(fromSweep(draft, r))}>
                Use
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="setup-grid">
        <Field label="Baud rate">
          <select value={String(draft.baud)} onChange={(e) => set({ baud: Number(e.currentTarget.value) })}>
            {(BAUDS.includes(draft.baud) ? BAUDS : [draft.baud, ...BAUDS]).map((b) => (
              <option key={b} value={String(b)}>
                {b || 'choose'}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Protocol">
          <select value={draft.catProtocol} onChange={(e) => set({ catProtocol: e.currentTarget.value })}>
            <option value="">Icom CI-V (default)</option>
            <option value="civ">Icom CI-V</option>
            <option value="kenwood">Kenwood CAT</option>
            <option value="yaesu">Yaesu CAT</option>
          </select>
        </Field>
        <ModelField draft={draft} set={set} />
        {draft.catProtocol !== 'kenwood' && draft.catProtocol !== 'yaesu' && <CIVField draft={draft} set={set} />}
      </div>
    </>
  );
}

function NetworkRadio({ draft, set, setWhole, stored }: StepProps & { setWhole: (c: RadioConfig) => void; stored: RadioConfig }) {
  const [cidr, setCidr] = useState('');
  const [found, setFound] = useState<FoundRadio[] | null>(null);
  const [scanErr, setScanErr] = useState('');
  const scan = useSlow<FoundRadio[]>();
  const passStored = lanPassKept(draft, stored);
  // A stored password that will not be kept for this address must be typed again.
  const passStale = secretIsStored(draft.lanPass) && !passStored;
  return (
    <>
      <Field label="Radio's IP address">
        <input value={draft.lanHost} placeholder="192.168.1.40" inputMode="decimal" onInput={(e) => set({ lanHost: e.currentTarget.value.trim() })} />
      </Field>
      <div class="setup-discover">
        <input
          aria-label="Network to scan"
          value={cidr}
          placeholder="this computer's networks, or 192.168.1.0/24"
          onInput={(e) => setCidr(e.currentTarget.value)}
        />
        <button
          type="button"
          disabled={scan.busy}
          onClick={async () => {
            setScanErr('');
            setFound(null);
            try {
              setFound(await scan.run((signal) => scanNetwork(cidr.trim() || 'auto', signal)));
            } catch (e) {
              setScanErr(errText(e));
            }
          }}
        >
          Scan the network
        </button>
        {scan.busy && (
          <span class="setup-hint" role="status">
            Asking every address… <span class="num">{scan.secs}s</span>{' '}
            <button type="button" class="setup-link" onClick={scan.stop}>
              Stop waiting
            </button>
          </span>
        )}
      </div>
      <Problem text={scanErr} />
      {found && found.length === 0 && <p class="setup-hint">No radio answered. Check that its network remote control is switched on.</p>}
      {found && found.length > 0 && (
        <ul class="setup-found" aria-label="Radios found">
          {found.map((r) => (
            <li key={r.host}>
              <span>
                {r.host} <span class="setup-hint num">({r.rtt})</span>
              </span>
              <button type="button" onClick={() => setWhole(fromScan(draft, r))}>
                Use
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="setup-grid">
        <Field label="User ID" hint="as set in the radio's network menu">
          <input value={draft.lanUser} autoComplete="off" onInput={(e) => set({ lanUser: e.currentTarget.value })} />
        </Field>
        <Field
          label="Password"
          hint={passStored ? 'stored; type a new one to change it' : passStale ? `the stored password is for ${stored.lanHost || 'another radio'}; type this radio's` : undefined}
        >
          <input
            type="password"
            autoComplete="new-password"
            value={secretIsStored(draft.lanPass) ? '' : draft.lanPass}
            placeholder={passStored ? '•••••••• (unchanged)' : ''}
            onInput={(e) => set({ lanPass: e.currentTarget.value })}
          />
        </Field>
        <ModelField draft={draft} set={set} />
        <CIVField draft={draft} set={set} />
      </div>
    </>
  );
}

function StepStation({ draft, set, devices }: StepProps & { devices: AudioDevice[] }) {
  const inputs = devices.filter((d) => d.input);
  const outputs = devices.filter((d) => !d.input);
  return (
    <>
      <div class="setup-grid">
        <Field label="Your call sign">
          <input value={draft.myCall} autoCapitalize="characters" onInput={(e) => set({ myCall: e.currentTarget.value.trim().toUpperCase() })} />
        </Field>
        <Field label="Grid locator">
          <input value={draft.myGrid} maxLength={8} onInput={(e) => set({ myGrid: e.currentTarget.value.trim() })} />
        </Field>
        <Field label="Audio sample rate" hint="of the audio between the radio and the browser">
          <select value={String(draft.audioRate)} onChange={(e) => set({ audioRate: Number(e.currentTarget.value) })}>
            {(AUDIO_RATES.includes(draft.audioRate) ? AUDIO_RATES : [draft.audioRate, ...AUDIO_RATES]).map((r) => (
              <option key={r} value={String(r)}>
                {r ? `${r / 1000} kHz` : 'default'}
              </option>
            ))}
          </select>
        </Field>
      </div>
      {draft.transport === 'serial' && (
        <div class="setup-grid">
          <Field label="Radio's audio into the computer" hint="the radio's USB sound device">
            <select value={draft.audioInDevice} onChange={(e) => set({ audioInDevice: e.currentTarget.value })}>
              <option value="">System default</option>
              {inputs.map((d) => (
                <option key={d.name} value={d.name}>
                  {d.name}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Computer's audio to the radio">
            <select value={draft.audioOutDevice} onChange={(e) => set({ audioOutDevice: e.currentTarget.value })}>
              <option value="">System default</option>
              {outputs.map((d) => (
                <option key={d.name} value={d.name}>
                  {d.name}
                </option>
              ))}
            </select>
          </Field>
        </div>
      )}
      <fieldset class="setup-tx">
        <legend>Transmitting</legend>
        <label class="setup-check">
          <input type="checkbox" checked={draft.allowTx} onChange={(e) => set({ allowTx: e.currentTarget.checked })} />
          Allow this station to transmit
        </label>
        <span class="setup-hint">Off, nothing here can key the radio. On, one browser at a time can transmit, and the key drops if that browser goes quiet.</span>
        <label class="setup-check">
          <input type="checkbox" checked={draft.txAudio} onChange={(e) => set({ txAudio: e.currentTarget.checked })} />
          Send the browser's microphone to the radio
        </label>
      </fieldset>
    </>
  );
}

function StepFinish({
  draft,
  stored,
  onSaved,
  profilesAvailable,
  onProfileSaved,
}: {
  draft: RadioConfig;
  stored: RadioConfig;
  onSaved: (() => void) | undefined;
  profilesAvailable: boolean;
  onProfileSaved: () => void;
}) {
  const [test, setTest] = useState<TestResult | null>(null);
  const [testErr, setTestErr] = useState('');
  const [saveErr, setSaveErr] = useState('');
  const [saved, setSaved] = useState(false);
  const [saving, setSaving] = useState(false);
  const [profName, setProfName] = useState('');
  const [profMsg, setProfMsg] = useState('');
  const tester = useSlow<TestResult>();
  const problem = missing(draft, stored);
  const where =
    draft.transport === 'mock' ? 'the simulated radio' : draft.transport === 'lan' ? `${draft.lanHost} over the network` : `${draft.serialPort} at ${draft.baud} baud`;
  const nameBytes = utf8Length(profName.trim());
  return (
    <>
      <p>
        {draft.model || 'Radio'} on {where}
        {draft.myCall ? `, station ${draft.myCall}` : ''}. Transmit {draft.allowTx ? 'allowed' : 'off'}.
      </p>
      <Problem text={problem} />
      <div class="setup-row">
        <button
          type="button"
          disabled={!!problem || tester.busy}
          onClick={async () => {
            setTest(null);
            setTestErr('');
            try {
              setTest(await tester.run(() => testConfig(draft)));
            } catch (e) {
              setTestErr(errText(e));
            }
          }}
        >
          Test the connection
        </button>
        {tester.busy && (
          <span class="setup-hint" role="status">
            Testing… <span class="num">{tester.secs}s</span>
          </span>
        )}
      </div>
      {test && (
        <p class={test.ok ? 'setup-ok' : 'setup-problem'} role="status">
          {test.ok
            ? `Connected: ${[test.model, test.transport].filter(Boolean).join(', ')}${test.civAddr ? ` (CI-V ${formatCIVAddr(test.civAddr)})` : ''}`
            : `No connection: ${test.error ?? 'the radio did not answer'}`}
        </p>
      )}
      <Problem text={testErr} />
      <div class="setup-row">
        <button
          type="button"
          class="primary"
          disabled={!!problem || saving}
          onClick={async () => {
            setSaveErr('');
            setSaving(true);
            try {
              await putConfig(draft);
              setSaved(true);
              onSaved?.();
            } catch (e) {
              setSaveErr(errText(e));
            } finally {
              setSaving(false);
            }
          }}
        >
          Save and connect
        </button>
      </div>
      {saved && (
        <p class="setup-ok" role="status">
          Saved. Connecting to the radio…
        </p>
      )}
      <Problem text={saveErr} />
      {profilesAvailable && (
        <section class="setup-profile-save" aria-label="Save as a profile">
          <Field label="Keep these settings as a profile" hint={nameBytes > 40 ? 'at most 40 characters' : 'to switch between radios later'}>
            <div class="setup-row">
              <input value={profName} placeholder="Shack IC-7300" onInput={(e) => setProfName(e.currentTarget.value)} />
              <button
                type="button"
                disabled={nameBytes === 0 || nameBytes > 40}
                onClick={async () => {
                  setProfMsg('');
                  try {
                    await saveProfile(profName.trim(), draft);
                    setProfMsg(`Profile "${profName.trim()}" saved.`);
                    onProfileSaved();
                  } catch (e) {
                    setProfMsg(errText(e));
                  }
                }}
              >
                Save profile
              </button>
            </div>
          </Field>
          {profMsg && <p class="setup-hint" role="status">{profMsg}</p>}
        </section>
      )}
    </>
  );
}
