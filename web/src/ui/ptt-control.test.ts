import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeTicker, KEEPALIVE_MS } from '../lib/ptt-worker';
import { CONFIRM_MS, PttController, formatElapsed, type PttSnapshot } from './ptt-control';

const ME = 'me-holder-id-123';

interface Sent {
  t: number;
  type: string;
  on?: boolean;
}

// A controller wired as on the page, with the worker's ticker running on (fake) timers in place
// of a real worker thread, a channel that records what it sends and a microphone stand-in.
function rig(opts: { channelOpen?: boolean } = {}) {
  const sent: Sent[] = [];
  let open = opts.channelOpen ?? true;
  const sending: boolean[] = [];
  const capture = {
    ensure: vi.fn(() => Promise.resolve()),
    setSending: (on: boolean) => sending.push(on),
  };
  const ptt = new PttController({
    sendPtt: (on) => {
      if (!open) return false;
      sent.push({ t: Date.now(), type: 'ptt', on });
      return true;
    },
    sendKeepalive: () => {
      if (!open) return false;
      sent.push({ t: Date.now(), type: 'pttKeepalive' });
      return true;
    },
    makeTicker: (tick) => {
      const handle = makeTicker({
        postMessage: () => tick(),
        setInterval: (fn, ms) => setInterval(fn, ms),
        clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
      });
      return { start: () => handle({ type: 'start' }), stop: () => handle({ type: 'stop' }) };
    },
    now: () => Date.now(),
    capture,
  });
  ptt.setChannel(true, ME);
  return {
    ptt,
    sent,
    sending,
    capture,
    closeChannel: () => {
      open = false;
      ptt.setChannel(false);
    },
    types: () => sent.map((s) => (s.type === 'ptt' ? `ptt:${s.on ? 'on' : 'off'}` : s.type)),
  };
}

function snap(over: Partial<PttSnapshot> = {}, holder = ''): PttSnapshot {
  return {
    allowTx: true,
    connected: true,
    audio: { tx: true, rate: 16000 },
    txKeyed: holder !== '',
    operators: [
      { id: ME, name: 'Me', tx: holder === ME },
      { id: 'other', name: 'Alice', tx: holder === 'other' },
    ],
    ...over,
  };
}

describe('push-to-talk keepalive', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keys, keeps the key alive every 120 ms while held, and unkeys on release', () => {
    const r = rig();
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    r.ptt.onSnapshot(snap({}, ME));
    vi.advanceTimersByTime(1000);
    r.ptt.release();
    vi.advanceTimersByTime(1000);

    const types = r.types();
    expect(types[0]).toBe('ptt:on');
    expect(types[types.length - 1]).toBe('ptt:off');
    const keepalives = r.sent.filter((s) => s.type === 'pttKeepalive').map((s) => s.t);
    // One at once, then one per interval for the second held: never a gap the daemon's 300 ms
    // watchdog could notice, and none after the release.
    expect(keepalives[0]).toBe(r.sent[0]!.t);
    for (let i = 1; i < keepalives.length; i++) expect(keepalives[i]! - keepalives[i - 1]!).toBe(KEEPALIVE_MS);
    expect(keepalives.length).toBe(1 + Math.floor(1000 / KEEPALIVE_MS));
    const off = r.sent[r.sent.length - 1]!.t;
    expect(keepalives.every((t) => t <= off)).toBe(true);
  });

  it('stops the keepalives when the channel drops, without trying to send', () => {
    const r = rig();
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    r.ptt.onSnapshot(snap({}, ME));
    vi.advanceTimersByTime(300);
    const before = r.sent.length;
    r.closeChannel();
    vi.advanceTimersByTime(1000);
    expect(r.sent.length).toBe(before);
    expect(r.ptt.wanted.value).toBe(false);
    expect(r.ptt.holding.value).toBe(false);
    expect(r.ptt.message.value).toMatch(/dropped/);
  });

  it('lets go when the daemon does not confirm the key', () => {
    const r = rig();
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    vi.advanceTimersByTime(CONFIRM_MS + 2 * KEEPALIVE_MS);
    expect(r.ptt.wanted.value).toBe(false);
    expect(r.types()[r.types().length - 1]).toBe('ptt:off');
    const n = r.sent.length;
    vi.advanceTimersByTime(1000);
    expect(r.sent.length).toBe(n);
  });

  it('never keys again by itself after the daemon took the key back', () => {
    const r = rig();
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    r.ptt.onSnapshot(snap({}, ME));
    vi.advanceTimersByTime(700);
    r.ptt.onSnapshot(snap()); // maximum time reached: the daemon dropped the key
    vi.advanceTimersByTime(2000);
    expect(r.ptt.wanted.value).toBe(false);
    expect(r.types().filter((t) => t === 'ptt:on')).toHaveLength(1);
    expect(r.types().slice(-1)[0]).toBe('pttKeepalive');
    expect(r.ptt.message.value).toMatch(/released/);
  });
});

describe('push-to-talk modes and guards', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    { name: 'transmit not allowed', s: snap({ allowTx: false }), why: /-allow-tx/ },
    { name: 'radio not connected', s: snap({ connected: false }), why: /not connected/ },
    { name: 'another operator holds it', s: snap({}, 'other'), why: /Alice is transmitting/ },
  ])('does not key when $name', ({ s, why }) => {
    const r = rig();
    r.ptt.onSnapshot(s);
    r.ptt.press();
    vi.advanceTimersByTime(500);
    expect(r.sent).toHaveLength(0);
    expect(r.ptt.wanted.value).toBe(false);
    expect(r.ptt.message.value).toMatch(why);
  });

  it('does not key before the channel has a snapshot', () => {
    const r = rig();
    r.ptt.press();
    expect(r.sent).toHaveLength(0);
  });

  it.each([
    { mode: 'hold' as const, unkeys: true },
    { mode: 'toggle' as const, unkeys: false },
  ])('losing focus in $mode mode unkeys: $unkeys', ({ mode, unkeys }) => {
    const r = rig();
    r.ptt.setMode(mode);
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    r.ptt.onSnapshot(snap({}, ME));
    r.ptt.focusLost();
    expect(r.ptt.wanted.value).toBe(!unkeys);
    expect(r.types().includes('ptt:off')).toBe(unkeys);
  });

  it('toggles on each press in toggle mode and ignores releases', () => {
    const r = rig();
    r.ptt.setMode('toggle');
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    r.ptt.release();
    r.ptt.onSnapshot(snap({}, ME));
    vi.advanceTimersByTime(KEEPALIVE_MS * 3);
    expect(r.ptt.wanted.value).toBe(true);
    r.ptt.press();
    expect(r.ptt.wanted.value).toBe(false);
    expect(r.types().filter((t) => t.startsWith('ptt:'))).toEqual(['ptt:on', 'ptt:off']);
  });

  it('unkeys when the page closes, and switching mode while keyed unkeys', () => {
    const r = rig();
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    r.ptt.onSnapshot(snap({}, ME));
    r.ptt.pageClosing();
    expect(r.types().slice(-1)[0]).toBe('ptt:off');

    const q = rig();
    q.ptt.setMode('toggle');
    q.ptt.onSnapshot(snap());
    q.ptt.press();
    q.ptt.setMode('hold');
    expect(q.ptt.wanted.value).toBe(false);
    expect(q.types().slice(-1)[0]).toBe('ptt:off');
  });

  it('sends microphone audio only while this browser holds the transmitter', async () => {
    const r = rig();
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    await vi.advanceTimersByTimeAsync(0); // the microphone opens
    expect(r.capture.ensure).toHaveBeenCalledWith(16000);
    expect(r.sending.at(-1)).toBe(false); // keyed but not yet confirmed
    r.ptt.onSnapshot(snap({}, ME));
    expect(r.sending.at(-1)).toBe(true);
    r.ptt.release();
    expect(r.sending.at(-1)).toBe(false);
  });

  it('asks again when it is still listed as holder after letting go', () => {
    const r = rig();
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    r.ptt.onSnapshot(snap({}, ME));
    r.ptt.release();
    r.ptt.onSnapshot(snap({}, ME)); // the release was lost
    r.ptt.onSnapshot(snap({}, ME)); // and again at once: not a flood
    expect(r.types().filter((t) => t === 'ptt:off')).toHaveLength(2);
  });

  it('times the on-air indicator from the moment the daemon confirms', () => {
    const r = rig();
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    vi.advanceTimersByTime(200);
    const confirmedAt = Date.now();
    r.ptt.onSnapshot(snap({}, ME));
    expect(r.ptt.onAirSince.value).toBe(confirmedAt);
    expect(formatElapsed(Date.now() + 75_400 - confirmedAt)).toBe('1:15');
    r.ptt.release();
    r.ptt.onSnapshot(snap());
    expect(r.ptt.onAirSince.value).toBeNull();
  });

  it('knows it holds the transmitter without a name in the operator list', () => {
    const r = rig();
    const unnamed = (keyed: boolean): PttSnapshot => ({ ...snap(), operators: null, txKeyed: keyed });
    r.ptt.onSnapshot(unnamed(false));
    r.ptt.press();
    r.ptt.onSnapshot(unnamed(true));
    expect(r.ptt.holding.value).toBe(true);
    vi.advanceTimersByTime(CONFIRM_MS * 2);
    expect(r.ptt.wanted.value).toBe(true); // confirmed by the keyed flag, so no give-up
    r.ptt.release();
    r.ptt.onSnapshot({ ...snap({}, ME), txKeyed: false }); // the list lags; the flag does not
    expect(r.ptt.holding.value).toBe(false);
    expect(r.types().filter((t) => t === 'ptt:off')).toHaveLength(1);
  });

  it('does not key over a transmission it did not start', () => {
    const r = rig();
    r.ptt.onSnapshot({ ...snap(), operators: null, txKeyed: true }); // FT8, a tune, an unnamed browser
    r.ptt.press();
    expect(r.sent).toHaveLength(0);
    expect(r.ptt.message.value).toMatch(/station is transmitting/);
  });

  it('keys again at once after letting go, while the radio is still finishing the last over', () => {
    const r = rig();
    const unnamed = (keyed: boolean): PttSnapshot => ({ ...snap(), operators: null, txKeyed: keyed });
    r.ptt.onSnapshot(unnamed(false));
    r.ptt.press();
    r.ptt.onSnapshot(unnamed(true));
    r.ptt.release();
    vi.advanceTimersByTime(100);
    r.ptt.press(); // the snapshot still shows the radio keyed: that is this browser's own tail
    expect(r.ptt.wanted.value).toBe(true);
    expect(r.types().filter((t) => t.startsWith('ptt:'))).toEqual(['ptt:on', 'ptt:off', 'ptt:on']);
    r.ptt.release();
    vi.advanceTimersByTime(CONFIRM_MS + 100);
    r.ptt.onSnapshot(unnamed(true));
    r.ptt.press(); // long after: a keyed radio is someone else's
    expect(r.ptt.wanted.value).toBe(false);
  });

  it('a quick second press outlives the end of the over before it', () => {
    const r = rig();
    r.ptt.onSnapshot(snap());
    r.ptt.press();
    r.ptt.onSnapshot(snap({}, ME));
    vi.advanceTimersByTime(600);
    r.ptt.release();
    r.ptt.press(); // the page still shows this browser on the air
    vi.advanceTimersByTime(50);
    r.ptt.onSnapshot(snap()); // the first over's end arrives
    expect(r.ptt.wanted.value).toBe(true);
    r.ptt.onSnapshot(snap({}, ME)); // the new key
    vi.advanceTimersByTime(1000);
    expect(r.ptt.wanted.value).toBe(true);
    r.ptt.onSnapshot(snap()); // now a drop is the daemon's doing
    expect(r.ptt.wanted.value).toBe(false);
    expect(r.types().filter((t) => t.startsWith('ptt:'))).toEqual(['ptt:on', 'ptt:off', 'ptt:on']);
  });
});

