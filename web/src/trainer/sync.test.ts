import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apply, emptyProgress, type Op, type Progress } from './progress';
import { MAX_CONFLICTS, ProgressSync, RETRY_MS, type Answer, type LocalStore, type ProgressApi, type Saved } from './sync';

function op(id: string): Op {
  return {
    id,
    kind: 'round',
    round: { id, at: '2026-12-14T01:00:00.000Z', drill: 'letters', items: 1, accuracy: 1, wpm: 10, charWpm: 20, level: 2 },
    results: [{ ch: 'K', ok: true, ms: 700 }],
  };
}

// A station that keeps the document as the daemon does: a PUT must carry a larger "rev" than
// the stored one, else 409 with the stored document.
class Station implements ProgressApi {
  stored: Progress | null = null;
  puts: Progress[] = [];
  gets = 0;
  down = false;
  answer: Answer | null = null; // a fixed answer instead of the store's
  before: (() => void) | null = null; // runs before each PUT is judged (another device)

  async get(): Promise<Answer> {
    if (this.down) throw new TypeError('Failed to fetch');
    this.gets++;
    if (this.answer) return this.answer;
    return { status: 200, body: { progress: this.stored } };
  }

  async put(doc: Progress): Promise<Answer> {
    if (this.down) throw new TypeError('Failed to fetch');
    this.puts.push(structuredClone(doc));
    if (this.answer) return this.answer;
    this.before?.();
    if (this.stored && doc.rev <= this.stored.rev) return { status: 409, body: { progress: this.stored } };
    this.stored = structuredClone(doc);
    return { status: 200, body: { ok: true } };
  }
}

class Memory implements LocalStore {
  saved: Saved | null = null;
  load() {
    return this.saved ? structuredClone(this.saved) : null;
  }
  save(s: Saved) {
    this.saved = structuredClone(s);
  }
}

// What another device saved: its own round on top of what it had.
function otherDevice(base: Progress | null, id: string, rev: number): Progress {
  return { ...apply(base ?? emptyProgress(), op(id)), rev };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('trainer progress sync', () => {
  it('adopts the station document on a conflict and saves its own rounds on top with a larger rev', async () => {
    const station = new Station();
    const local = new Memory();
    const sync = new ProgressSync(station, local);
    sync.record(op('mine-1'));
    expect(await sync.sync()).toBe('saved');
    expect(station.stored!.rev).toBe(1);

    // Another device saves twice; this one, not knowing, records a round.
    station.stored = otherDevice(station.stored, 'theirs', 5);
    sync.record(op('mine-2'));
    expect(await sync.sync()).toBe('saved');

    const [stale, retried] = station.puts.slice(-2);
    expect(stale!.rev).toBe(2);
    expect(retried!.rev).toBe(6);
    expect(station.stored!.applied).toEqual(['mine-1', 'theirs', 'mine-2']);
    expect(station.stored!.chars.K!.n).toBe(3);
    // What the learner sees and what this device keeps are the station's document now.
    expect(sync.doc).toEqual(station.stored);
    expect(local.saved).toEqual({ server: station.stored, pending: [] });
    expect(sync.unsaved).toBe(0);
  });

  it('gives up after repeated conflicts, keeps the rounds, and tries again later', async () => {
    const station = new Station();
    const sync = new ProgressSync(station, new Memory());
    let rev = 10;
    station.before = () => {
      station.stored = otherDevice(station.stored, `busy-${rev}`, rev);
      rev += 10;
    };
    sync.record(op('mine'));
    expect(await sync.sync()).toBe('error');
    expect(station.puts).toHaveLength(MAX_CONFLICTS);
    // Every attempt went one above what the station had just said.
    for (let i = 1; i < station.puts.length; i++) expect(station.puts[i]!.rev).toBe(station.puts[i - 1]!.rev + 9 + 1);
    expect(sync.unsaved).toBe(1);

    station.before = null;
    await vi.advanceTimersByTimeAsync(RETRY_MS[0]!);
    expect(sync.status).toBe('saved');
    expect(station.stored!.applied).toContain('mine');
  });

  it('keeps progress on this device when the station has no database, and stops asking', async () => {
    const station = new Station();
    station.answer = { status: 501, body: { error: 'no settings database' } };
    const local = new Memory();
    const sync = new ProgressSync(station, local);
    sync.record(op('a'));
    expect(await sync.sync()).toBe('local');
    expect(sync.message).toBe('no settings database');
    sync.record(op('b'));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(station.puts).toHaveLength(1);
    expect(sync.doc.applied).toEqual(['a', 'b']);
    expect(sync.doc.chars.K!.n).toBe(2);
    // A reload finds it all again.
    expect(new ProgressSync(station, local).doc.applied).toEqual(['a', 'b']);
  });

  it('saves what was done offline once the station answers again, without reading first', async () => {
    const station = new Station();
    const local = new Memory();
    const first = new ProgressSync(station, local);
    first.record(op('online'));
    await first.sync();
    first.close();

    station.down = true;
    const page = new ProgressSync(station, local); // reloaded while the station is down
    page.record(op('offline'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.status).toBe('offline');
    expect(page.doc.applied).toEqual(['online', 'offline']);

    station.down = false;
    station.stored = otherDevice(station.stored, 'elsewhere', 3);
    const gets = station.gets;
    await vi.advanceTimersByTimeAsync(RETRY_MS[1]! + 100);
    expect(page.status).toBe('saved');
    expect(station.gets).toBe(gets);
    expect(station.puts.map((p) => p.rev)).toEqual([1, 2, 4]);
    expect(station.stored!.applied).toEqual(['online', 'elsewhere', 'offline']);
  });

  it('reads the station on load when it has nothing to send, and takes a null as no progress', async () => {
    const station = new Station();
    const sync = new ProgressSync(station, new Memory());
    expect(await sync.sync()).toBe('saved');
    expect(station.puts).toHaveLength(0);
    expect(sync.doc).toEqual(emptyProgress());

    station.stored = otherDevice(null, 'there', 4);
    const later = new ProgressSync(station, new Memory());
    expect(await later.sync()).toBe('saved');
    expect(later.doc.applied).toEqual(['there']);
    expect(later.doc.rev).toBe(4);
  });

  it('asks for a login without losing anything, and saves once logged in', async () => {
    const station = new Station();
    station.answer = { status: 401, body: { error: 'login required' } };
    const sync = new ProgressSync(station, new Memory());
    sync.record(op('a'));
    expect(await sync.sync()).toBe('login');
    station.answer = null;
    await vi.advanceTimersByTimeAsync(RETRY_MS[0]!);
    expect(sync.status).toBe('saved');
    expect(station.stored!.applied).toEqual(['a']);
  });

  it('sends a round recorded while a save is out in the next save', async () => {
    const station = new Station();
    const sync = new ProgressSync(station, new Memory());
    station.before = () => {
      if (station.puts.length === 1) sync.record(op('during'));
    };
    sync.record(op('first'));
    await sync.sync();
    await vi.advanceTimersByTimeAsync(1000);
    expect(station.stored!.applied).toEqual(['first', 'during']);
    expect(station.puts.map((p) => p.rev)).toEqual([1, 2]);
    expect(sync.status).toBe('saved');
  });
});
