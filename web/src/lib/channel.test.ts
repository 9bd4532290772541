import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Channel, channelURL, reconnectDelay, type ChannelHandlers } from './channel';
import { CommandError } from './commands';

// A WebSocket stand-in that the test opens, feeds and closes by hand.
class FakeSocket {
  static made: FakeSocket[] = [];
  readonly CONNECTING = 0;
  readonly OPEN = 1;
  readonly CLOSING = 2;
  readonly CLOSED = 3;
  readyState = 0;
  binaryType = 'blob';
  sent: unknown[] = [];
  closedByClient = false;
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;

  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(data: unknown) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(data);
  }
  close() {
    this.closedByClient = true;
    this.readyState = 3;
  }
  // Test side.
  accept() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
  deliver(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
  fail(code = 1006) {
    this.readyState = 3;
    this.onerror?.(new Event('error'));
    this.onclose?.({ code, reason: '' } as CloseEvent);
  }
}

const last = () => FakeSocket.made[FakeSocket.made.length - 1]!;

function make(handlers: ChannelHandlers = {}, name?: string) {
  return new Channel(
    {
      url: 'ws://127.0.0.1:1/api/ws',
      WebSocket: FakeSocket as unknown as typeof WebSocket,
      ...(name !== undefined ? { name: () => name } : {}),
    },
    handlers,
  );
}

beforeEach(() => {
  FakeSocket.made = [];
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('reconnect delay', () => {
  it.each([
    [0, 250],
    [1, 500],
    [2, 1000],
    [3, 2000],
    [4, 4000],
    [5, 5000],
    [9, 5000],
  ])('after %d failed attempts waits %d ms', (n, ms) => {
    expect(reconnectDelay(n)).toBe(ms);
  });
});

describe('reconnecting', () => {
  it('backs off while attempts fail and starts again from 250 ms after an open', () => {
    const closes: number[] = [];
    const ch = make({ closed: (c) => closes.push(c.retryInMs) });
    ch.start();
    expect(FakeSocket.made).toHaveLength(1);
    // Each failed attempt opens the next socket exactly when its wait has passed, not before.
    for (const wait of [250, 500, 1000, 2000, 4000, 5000, 5000]) {
      last().fail();
      const count = FakeSocket.made.length;
      vi.advanceTimersByTime(wait - 1);
      expect(FakeSocket.made).toHaveLength(count);
      vi.advanceTimersByTime(1);
      expect(FakeSocket.made).toHaveLength(count + 1);
    }
    expect(closes).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000]);
    last().accept();
    last().fail();
    vi.advanceTimersByTime(249);
    const count = FakeSocket.made.length;
    vi.advanceTimersByTime(1);
    expect(FakeSocket.made).toHaveLength(count + 1);
  });

  it('stays closed after stop', () => {
    const ch = make();
    ch.start();
    last().accept();
    ch.stop();
    expect(last().closedByClient).toBe(true);
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.made).toHaveLength(1);
    expect(ch.status).toBe('closed');
  });

  it('reports connecting, open and closed in turn', () => {
    const seen: string[] = [];
    const ch = make({ status: (s) => seen.push(s) });
    ch.start();
    last().accept();
    last().fail();
    vi.advanceTimersByTime(250);
    expect(seen).toEqual(['connecting', 'open', 'closed', 'connecting']);
  });
});

describe('silence', () => {
  it('gives up a socket that hears nothing for 10 s and opens another', () => {
    const ch = make();
    ch.start();
    const first = last();
    first.accept();
    vi.advanceTimersByTime(9_000);
    first.deliver('{"type":"macros","macros":[]}');
    // Heard at 9 s: still alive at 18 s.
    vi.advanceTimersByTime(9_000);
    expect(first.closedByClient).toBe(false);
    // Checked every 2 s: the socket goes at the first check 10 s or more after the last message.
    vi.advanceTimersByTime(2_000);
    expect(first.closedByClient).toBe(true);
    expect(ch.status).toBe('closed');
    vi.advanceTimersByTime(250);
    expect(FakeSocket.made).toHaveLength(2);
  });

  it('keeps a socket that keeps talking', () => {
    const ch = make();
    ch.start();
    last().accept();
    for (let i = 0; i < 30; i++) {
      vi.advanceTimersByTime(1_000);
      last().deliver(new ArrayBuffer(0));
    }
    expect(last().closedByClient).toBe(false);
    expect(FakeSocket.made).toHaveLength(1);
    expect(ch.status).toBe('open');
  });
});

describe('messages', () => {
  it('says hello with the operator name as soon as it opens, and not as a spectator', () => {
    make({}, 'Anna').start();
    last().accept();
    expect(last().sent.map((m) => JSON.parse(m as string))).toEqual([{ type: 'hello', name: 'Anna' }]);
    expect(last().binaryType).toBe('arraybuffer');
    make().start();
    last().accept();
    expect(last().sent).toEqual([]);
  });

  it('hands each message to its handler', () => {
    const got: unknown[] = [];
    const ch = make({
      state: (s) => got.push(['state', s.freqHz]),
      presets: (p) => got.push(['presets', p.length]),
      macros: (m) => got.push(['macros', m.length]),
      error: (e) => got.push(['error', e]),
      helloAck: (id) => got.push(['helloAck', id]),
      sweep: (f) => got.push(['sweep', f.seq]),
      audio: (f) => got.push(['audio', f.samples.length]),
    });
    ch.start();
    const ws = last();
    ws.accept();
    ws.deliver('{"type":"state","state":{"freqHz":7074000}}');
    ws.deliver('{"type":"presets","presets":[{"id":1}]}');
    ws.deliver('{"type":"macros","macros":null}');
    ws.deliver('{"type":"error","error":"another client is transmitting"}');
    ws.deliver('{"type":"helloAck","id":"abcdefghijklmnop"}');
    ws.deliver('{"type":"somethingNew"}');
    const sweep = new Uint8Array(27);
    sweep[0] = 1;
    sweep[1] = 42;
    sweep[23] = 2;
    ws.deliver(sweep.buffer);
    const audio = new Uint8Array(15);
    audio[0] = 2;
    audio[9] = 2;
    ws.deliver(audio.buffer);
    ws.deliver(new Uint8Array([1, 2, 3]).buffer); // a broken frame is skipped
    ws.deliver('not json');
    expect(got).toEqual([
      ['state', 7074000],
      ['presets', 1],
      ['macros', 0],
      ['error', 'another client is transmitting'],
      ['helloAck', 'abcdefghijklmnop'],
      ['sweep', 42],
      ['audio', 2],
      ['error', 'the daemon sent a message that could not be read'],
    ]);
  });

  it('sends commands only while open and checks them first', () => {
    const ch = make();
    ch.start();
    expect(ch.send('setFreq', { hz: 7_074_000 })).toBe(false);
    last().accept();
    expect(ch.send('setFreq', { hz: 7_074_000 })).toBe(true);
    expect(() => ch.send('setMode', { mode: 'USB', filter: 9 })).toThrow(CommandError);
    expect(last().sent).toEqual(['{"type":"setFreq","hz":7074000}']);
    last().fail();
    expect(ch.send('setFreq', { hz: 7_074_000 })).toBe(false);
    expect(ch.sendBinary(new ArrayBuffer(3))).toBe(false);
  });
});

describe('address', () => {
  it.each([
    ['/api/ws', { protocol: 'http:', host: '127.0.0.1:7300' }, 'ws://127.0.0.1:7300/api/ws'],
    ['/api/ws?key=ab', { protocol: 'https:', host: 'radio.example:443' }, 'wss://radio.example:443/api/ws?key=ab'],
    ['ws://x/api/ws', { protocol: 'https:', host: 'y' }, 'ws://x/api/ws'],
  ])('%s on %j is %s', (path, base, want) => {
    expect(channelURL(path, base)).toBe(want);
  });
});
