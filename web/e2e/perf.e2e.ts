// Measures what the operator feels, and reports it (no time is asserted: CI machines differ):
// the size of the first load, the time from opening the page to a live, tuned display, and
// whether the waterfall keeps up with sweeps arriving 30 times a second. The figures go to the
// test output and to perf.json among the artefacts.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { artifactsDir, eventually, openBrowser, startDaemon, type BrowserSession, type Daemon } from './harness';

const figures: Record<string, unknown> = {};

let daemon: Daemon;
let session: BrowserSession;

beforeAll(async () => {
  daemon = await startDaemon();
  session = await openBrowser();
  // This browser goes on without a password.
  await session.page.goto(daemon.url + '/404');
  await session.page.evaluate(() => localStorage.setItem('quillmoor.noPassword', '1'));
});

afterAll(async () => {
  writeFileSync(join(artifactsDir(), 'perf.json'), JSON.stringify(figures, null, 2) + '\n');
  console.log('performance figures:', JSON.stringify(figures, null, 2));
  await session?.close();
  await daemon?.stop();
});

// One sweep frame as the daemon sends it.
function sweepFrame(seq: number, bins: number): Buffer {
  const b = Buffer.alloc(25 + bins);
  b.writeUInt8(1, 0);
  b.writeUInt32LE(seq >>> 0, 1);
  b.writeBigUInt64LE(14_049_000n, 5);
  b.writeBigUInt64LE(14_099_000n, 13);
  b.writeUInt8(0, 21);
  b.writeUInt8(160, 22);
  b.writeUInt16LE(bins, 23);
  for (let i = 0; i < bins; i++) {
    const peak = Math.abs(i - ((seq * 3) % bins)) < 6 ? 120 : 0;
    b.writeUInt8(16 + ((i * 7 + seq * 13) % 24) + peak, 25 + i);
  }
  return b;
}

describe('performance', () => {
  it('keeps the first load small', async () => {
    const html = await (await fetch(daemon.url + '/')).text();
    const assets = [...html.matchAll(/(?:src|href)="(\/_next\/static\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]!);
    expect(assets.length).toBeGreaterThan(0);
    let raw = 0;
    let gz = 0;
    for (const a of new Set(assets)) {
      const body = Buffer.from(await (await fetch(daemon.url + a)).arrayBuffer());
      raw += body.length;
      gz += gzipSync(body, { level: 9 }).length;
    }
    figures.firstLoad = { files: [...new Set(assets)], rawBytes: raw, gzipBytes: gz, gzipKB: +(gz / 1024).toFixed(1) };
  });

  it('goes from opening the page to a live, tuned display', async () => {
    const { page } = session;
    const want = (await daemon.api<{ freqHz: number }>('GET', '/api/state')).freqHz;
    expect(want).toBeGreaterThan(0);
    const times: number[] = [];
    for (let i = 0; i < 3; i++) {
      await page.goto(daemon.url + '/');
      await page.waitForFunction(
        () => {
          const f = document.querySelector('[role="spinbutton"][aria-label="Frequency"]');
          const live = document.querySelector('[aria-label="Connection to the daemon"]')?.textContent === 'Live';
          return live && f && Number(f.getAttribute('aria-valuenow')) > 0;
        },
        undefined,
        { polling: 'raf', timeout: 15_000 },
      );
      times.push(await page.evaluate(() => performance.now()));
    }
    figures.loadToLiveMs = { runs: times.map((t) => Math.round(t)), best: Math.round(Math.min(...times)) };
  });

  it('draws every sweep at 30 sweeps a second', async () => {
    const { page } = session;
    let inject: ((b: Buffer) => void) | null = null;
    // Between the page and the daemon: everything passes except the daemon's own sweeps, which
    // this test replaces with its own at exactly 30 a second.
    await page.routeWebSocket(/\/api\/ws$/, (ws) => {
      const server = ws.connectToServer();
      server.onMessage((m) => {
        if (typeof m !== 'string' && m[0] === 1) return;
        ws.send(m);
      });
      ws.onMessage((m) => server.send(m));
      inject = (b) => ws.send(b);
    });
    await page.goto(daemon.url + '/');
    const fall = page.locator('canvas.fall-canvas');
    await fall.waitFor({ timeout: 15_000 });
    await eventually('the channel through the route', () => (inject ? true : undefined));
    // Frame timing by the Performance API, from before the first sweep to after the last.
    await page.evaluate(() => {
      const w = window as unknown as { __perf: { frames: number[]; long: number[] } };
      w.__perf = { frames: [], long: [] };
      const tick = (t: number) => {
        w.__perf.frames.push(t);
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      try {
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) w.__perf.long.push(e.duration);
        }).observe({ type: 'long-animation-frame', buffered: false });
      } catch {
        // Older engines have no such entries; the frame intervals still tell.
      }
    });
    const before = Number((await fall.getAttribute('data-frames')) ?? 0);
    const paintsBefore = Number((await fall.getAttribute('data-paints')) ?? 0);
    const paintMsBefore = Number((await fall.getAttribute('data-paint-ms')) ?? 0);
    const rowsBefore = Number((await fall.getAttribute('data-rows')) ?? 0);
    const count = 150;
    const start = Date.now();
    for (let i = 0; i < count; i++) {
      inject!(sweepFrame(i + 1, 475));
      const next = start + ((i + 1) * 1000) / 30;
      await new Promise((r) => setTimeout(r, Math.max(0, next - Date.now())));
    }
    await eventually('every sweep drawn', async () =>
      Number(await fall.getAttribute('data-rows')) - rowsBefore >= count ? true : undefined,
    );
    const frames = Number(await fall.getAttribute('data-frames')) - before;
    const rows = Number(await fall.getAttribute('data-rows')) - rowsBefore;
    const paints = Number(await fall.getAttribute('data-paints')) - paintsBefore;
    const paintMs = Number(await fall.getAttribute('data-paint-ms')) - paintMsBefore;
    const perf = await page.evaluate(() => (window as unknown as { __perf: { frames: number[]; long: number[] } }).__perf);
    const gaps = perf.frames.slice(1).map((t, i) => t - perf.frames[i]!);
    const sorted = [...gaps].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)] ?? 0;
    figures.waterfall30fps = {
      sweepsSent: count,
      sweepsReceived: frames,
      rowsDrawn: rows,
      seconds: +((Date.now() - start) / 1000).toFixed(2),
      animationFrames: perf.frames.length,
      medianFrameMs: +median.toFixed(2),
      droppedFrames: gaps.filter((g) => g > median * 1.5).length,
      worstFrameMs: +(sorted[sorted.length - 1] ?? 0).toFixed(1),
      longAnimationFrames: perf.long.length,
      paints: paints,
      meanPaintMs: paints > 0 ? +(paintMs / paints).toFixed(2) : 0,
      maxPaintMs: Number(await fall.getAttribute('data-max-paint-ms')),
    };
    // Every sweep reaches the history; how smoothly is reported above.
    expect(frames).toBe(count);
    expect(rows).toBe(count);
    await session.screenshot('waterfall-30fps');
  });
});
