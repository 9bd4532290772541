// Draws the scope (the newest sweep as a trace) and the waterfall (a history of sweeps, newest
// at the top) on two canvases.
//
// The history lives in a ring: an off-screen canvas one pixel high per sweep and one pixel wide
// per bin, whose rows are written once each with a colour from a 256-entry table made once.
// Sweeps are queued as they arrive and drawn at most once per animation frame, all rows that
// came since the last frame together, so a burst of sweeps costs one paint. Resizing only
// changes how the ring is scaled onto the screen, so no history is lost.
import type { SweepFrame } from '../lib/frames';

export const historyRows = 256;

// Colours from quiet to loud: black, deep blue, cyan, yellow, red, white.
const stops: [number, number, number, number][] = [
  [0, 0, 0, 8],
  [0.22, 10, 20, 110],
  [0.45, 0, 170, 200],
  [0.65, 240, 220, 40],
  [0.85, 235, 40, 20],
  [1, 255, 255, 255],
];

// The 256 colours as RGBA packed for a Uint32Array view of ImageData (little-endian).
export function colourTable(): Uint32Array {
  const lut = new Uint32Array(256);
  const little = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  for (let i = 0; i < 256; i++) {
    const t = i / 255;
    let k = 1;
    while (k < stops.length - 1 && t > stops[k]![0]) k++;
    const [t0, r0, g0, b0] = stops[k - 1]!;
    const [t1, r1, g1, b1] = stops[k]!;
    const f = (t - t0) / (t1 - t0);
    const r = Math.round(r0 + (r1 - r0) * f);
    const g = Math.round(g0 + (g1 - g0) * f);
    const b = Math.round(b0 + (b1 - b0) * f);
    lut[i] = little
      ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0
      : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0;
  }
  return lut;
}

// A bin's amplitude (0..ampMax) as an index into the colour table.
export function level(v: number, ampMax: number): number {
  if (ampMax <= 0) return 0;
  const x = Math.round((v * 255) / ampMax);
  return x < 0 ? 0 : x > 255 ? 255 : x;
}

export interface RenderStats {
  frames: number; // sweeps received
  rows: number; // sweeps drawn into the history
  paints: number; // animation frames that painted
  paintMs: number; // time spent painting, in all
  maxPaintMs: number; // the longest single paint
}

export class WaterfallRenderer {
  readonly stats: RenderStats = { frames: 0, rows: 0, paints: 0, paintMs: 0, maxPaintMs: 0 };
  latest: SweepFrame | null = null;

  private readonly lut = colourTable();
  private ring: HTMLCanvasElement | OffscreenCanvas | null = null;
  private ringCtx: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null = null;
  private row: ImageData | null = null;
  private rowWords: Uint32Array | null = null;
  private head = 0;
  private pending: SweepFrame[] = [];
  private raf = 0;
  private disposed = false;

  constructor(
    private readonly scope: HTMLCanvasElement,
    private readonly fall: HTMLCanvasElement,
    private readonly onPaint?: (r: WaterfallRenderer) => void,
  ) {}

  push(f: SweepFrame): void {
    this.stats.frames++;
    this.pending.push(f);
    // A hidden tab gets no animation frames: keep only what the history can show.
    if (this.pending.length > historyRows) this.pending.splice(0, this.pending.length - historyRows);
    this.schedule();
  }

  // Redraws from the history, after a resize or a change of theme.
  redraw(): void {
    this.schedule();
  }

  dispose(): void {
    this.disposed = true;
    if (this.raf) cancelAnimationFrame(this.raf);
    this.raf = 0;
  }

  private schedule(): void {
    if (!this.raf && !this.disposed) this.raf = requestAnimationFrame(() => this.paint());
  }

  private makeRing(width: number): void {
    const canvas =
      typeof OffscreenCanvas !== 'undefined'
        ? new OffscreenCanvas(width, historyRows)
        : Object.assign(document.createElement('canvas'), { width, height: historyRows });
    const ctx = canvas.getContext('2d') as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
    if (!ctx) return;
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, width, historyRows);
    this.ring = canvas;
    this.ringCtx = ctx;
    this.row = ctx.createImageData(width, 1);
    this.rowWords = new Uint32Array(this.row.data.buffer);
    this.head = 0;
  }

  private writeRow(f: SweepFrame): void {
    const n = f.bins.length;
    if (n === 0) return;
    if (!this.ring || this.ring.width !== n) this.makeRing(n);
    if (!this.ringCtx || !this.row || !this.rowWords) return;
    const words = this.rowWords;
    const lut = this.lut;
    for (let i = 0; i < n; i++) words[i] = lut[level(f.bins[i]!, f.ampMax)]!;
    // Newest row one above the last; the ring wraps.
    this.head = (this.head - 1 + historyRows) % historyRows;
    this.ringCtx.putImageData(this.row, 0, this.head);
    this.stats.rows++;
  }

  private fit(c: HTMLCanvasElement): CanvasRenderingContext2D | null {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * dpr));
    const h = Math.max(1, Math.round(c.clientHeight * dpr));
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
    }
    return c.getContext('2d');
  }

  private paint(): void {
    this.raf = 0;
    if (this.disposed) return;
    const t0 = performance.now();
    for (const f of this.pending) this.writeRow(f);
    if (this.pending.length) this.latest = this.pending[this.pending.length - 1]!;
    this.pending = [];
    this.paintFall();
    this.paintScope();
    const took = performance.now() - t0;
    this.stats.paintMs += took;
    if (took > this.stats.maxPaintMs) this.stats.maxPaintMs = took;
    this.stats.paints++;
    this.onPaint?.(this);
  }

  private paintFall(): void {
    const ctx = this.fit(this.fall);
    if (!ctx) return;
    const { width: w, height: h } = this.fall;
    if (!this.ring) {
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, w, h);
      return;
    }
    ctx.imageSmoothingEnabled = true;
    const rowH = h / historyRows;
    const rw = this.ring.width;
    const top = historyRows - this.head; // rows from head to the end of the ring
    ctx.drawImage(this.ring, 0, this.head, rw, top, 0, 0, w, top * rowH);
    if (this.head > 0) ctx.drawImage(this.ring, 0, 0, rw, this.head, 0, top * rowH, w, this.head * rowH);
  }

  private paintScope(): void {
    const ctx = this.fit(this.scope);
    if (!ctx) return;
    const { width: w, height: h } = this.scope;
    ctx.clearRect(0, 0, w, h);
    // Grid: tenths across, quarters up.
    ctx.strokeStyle = 'rgba(139, 148, 158, 0.18)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let i = 1; i < 10; i++) {
      const x = Math.round((i * w) / 10) + 0.5;
      ctx.moveTo(x, 0);
      ctx.lineTo(x, h);
    }
    for (let i = 1; i < 4; i++) {
      const y = Math.round((i * h) / 4) + 0.5;
      ctx.moveTo(0, y);
      ctx.lineTo(w, y);
    }
    ctx.stroke();
    const f = this.latest;
    if (!f || f.bins.length < 2) return;
    const n = f.bins.length;
    const amp = f.ampMax > 0 ? f.ampMax : 255;
    ctx.beginPath();
    ctx.moveTo(0, h);
    for (let i = 0; i < n; i++) {
      const x = (i * w) / (n - 1);
      const y = h - (Math.min(f.bins[i]!, amp) / amp) * (h - 2);
      ctx.lineTo(x, y);
    }
    ctx.lineTo(w, h);
    ctx.closePath();
    const grad = ctx.createLinearGradient(0, 0, 0, h);
    grad.addColorStop(0, 'rgba(240, 165, 0, 0.55)');
    grad.addColorStop(1, 'rgba(240, 165, 0, 0.06)');
    ctx.fillStyle = grad;
    ctx.fill();
    ctx.strokeStyle = '#f0a500';
    ctx.lineWidth = Math.max(1, (window.devicePixelRatio || 1) * 0.8);
    ctx.stroke();
  }
}
