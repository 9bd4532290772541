import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const sent: { type: string; hz: number; at: number }[] = [];
let channelUp = true;
vi.mock('./store', async () => {
  const { signal } = await import('@preact/signals');
  return {
    snapshot: signal<{ freqHz: number } | null>({ freqHz: 14_074_000 }),
    send: (type: string, args: { hz: number }) => {
      if (!channelUp) return false;
      sent.push({ type, hz: args.hz, at: Date.now() });
      return true;
    },
  };
});

const store = await import('./store');
const { pendingFreq, sendGapMs, settleMs, shownFreq, tuneBy, tuneTo } = await import('./tune');
const setRadio = (hz: number) => ((store.snapshot as { value: unknown }).value = { freqHz: hz });

// Fake time moves forward from test to test, as real time would.
let clock = Date.parse('2026-01-01T00:00:00Z');
beforeEach(() => {
  vi.useFakeTimers({ now: (clock += 600_000) });
  sent.length = 0;
  channelUp = true;
  setRadio(14_074_000);
  vi.advanceTimersByTime(settleMs + sendGapMs);
  sent.length = 0;
});
afterEach(() => vi.useRealTimers());

describe('tuning', () => {
  it('shows each step at once but sends the radio only the newest, one per gap', () => {
    for (let i = 0; i < 20; i++) {
      tuneBy(100);
      vi.advanceTimersByTime(5);
    }
    expect(shownFreq.value).toBe(14_076_000);
    vi.advanceTimersByTime(sendGapMs);
    expect(sent.length).toBeGreaterThan(0);
    expect(sent.length).toBeLessThanOrEqual(Math.ceil((20 * 5) / sendGapMs) + 1);
    for (let i = 1; i < sent.length; i++) {
      expect(sent[i]!.at - sent[i - 1]!.at).toBeGreaterThanOrEqual(sendGapMs);
    }
    expect(sent[sent.length - 1]!.hz).toBe(14_076_000);
  });

  it('lets the radio speak again once it reports the asked frequency', () => {
    tuneTo(7_074_000);
    expect(shownFreq.value).toBe(7_074_000);
    setRadio(7_074_000);
    expect(pendingFreq.value).toBeNull();
    setRadio(7_074_100); // the operator turned the radio's own knob
    expect(shownFreq.value).toBe(7_074_100);
  });

  it('falls back to the radio when the tune is not taken', () => {
    tuneTo(50_313_000);
    vi.advanceTimersByTime(settleMs);
    expect(shownFreq.value).toBe(14_074_000);
  });

  it('shows nothing it could not send', () => {
    channelUp = false;
    tuneTo(21_074_000);
    vi.advanceTimersByTime(sendGapMs);
    expect(shownFreq.value).toBe(14_074_000);
  });

  it.each([0, -5, Number.NaN])('ignores a tune to %d', (hz) => {
    tuneTo(hz);
    vi.advanceTimersByTime(sendGapMs);
    expect(sent).toEqual([]);
  });
});
