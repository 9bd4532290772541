// Build step for the installable trainer: writes its web app manifest and its two icons (drawn
// here, so no image file has to be kept in the source tree), and finds which built files the
// trainer page needs, so that its service worker keeps exactly those for offline use.
import { deflateSync } from 'node:zlib';
import type { Plugin } from 'vite';

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Uint8Array): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGBA image as a PNG file.
export function encodePNG(width: number, height: number, rgba: Uint8Array): Buffer {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bits per channel
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0; // no filter
    raw.set(rgba.subarray(y * width * 4, (y + 1) * width * 4), y * (width * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', new Uint8Array(0)),
  ]);
}

type RGB = [number, number, number];
const BG: RGB = [0x0d, 0x11, 0x17];
const AMBER: RGB = [0xf0, 0xa5, 0x00];

// The icon: "CQ" in Morse as amber dits and dahs on the dark station colour, kept inside the
// middle of the square so that launchers which cut the icon to a circle keep all of it.
export function drawIcon(size: number): Uint8Array {
  const px = new Uint8Array(size * size * 4);
  // Two rows: C (-.-.) over Q (--.-); a dit is a dot, a dah three dots long.
  const rows = ['-.-.', '--.-'];
  const dot = size * 0.055;
  const gap = dot * 0.9;
  const bars: { x0: number; x1: number; y0: number; y1: number }[] = [];
  rows.forEach((code, r) => {
    const len = [...code].reduce((s, e) => s + (e === '-' ? 3 : 1) * dot, 0) + (code.length - 1) * gap;
    let x = (size - len) / 2;
    const yc = size / 2 + (r === 0 ? -1 : 1) * dot * 1.1;
    for (const e of code) {
      const w = (e === '-' ? 3 : 1) * dot;
      bars.push({ x0: x, x1: x + w, y0: yc - dot / 2, y1: yc + dot / 2 });
      x += w + gap;
    }
  });
  const inBar = (x: number, y: number) => {
    for (const b of bars) {
      if (x < b.x0 || x > b.x1 || y < b.y0 || y > b.y1) continue;
      // Rounded ends: a circle of the bar's half height at each end.
      const r = (b.y1 - b.y0) / 2;
      const cy = (b.y0 + b.y1) / 2;
      const cx = x < b.x0 + r ? b.x0 + r : x > b.x1 - r ? b.x1 - r : x;
      if ((x - cx) ** 2 + (y - cy) ** 2 <= r * r) return true;
    }
    return false;
  };
  const ss = 4; // samples per pixel side, for smooth edges
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let hit = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) if (inBar(x + (sx + 0.5) / ss, y + (sy + 0.5) / ss)) hit++;
      }
      const a = hit / (ss * ss);
      const i = (y * size + x) * 4;
      for (let c = 0; c < 3; c++) px[i + c] = Math.round(BG[c]! * (1 - a) + AMBER[c]! * a);
      px[i + 3] = 255;
    }
  }
  return px;
}

export const ICON_SIZES = [192, 512] as const;
export const iconName = (size: number) => `trainer-icon-${size}.png`;

export function manifest(): string {
  return JSON.stringify(
    {
      id: '/trainer/',
      name: 'Quillmoor CW trainer',
      short_name: 'CW trainer',
      description: 'Learn and practise Morse code: listening and sending drills that adapt to you.',
      start_url: '/trainer/',
      scope: '/trainer/',
      display: 'standalone',
      background_color: '#0d1117',
      theme_color: '#0d1117',
      icons: ICON_SIZES.flatMap((s) => [
        { src: `/${iconName(s)}`, sizes: `${s}x${s}`, type: 'image/png', purpose: 'any' },
        { src: `/${iconName(s)}`, sizes: `${s}x${s}`, type: 'image/png', purpose: 'maskable' },
      ]),
    },
    null,
    2,
  );
}

// The files the trainer page loads: its page, manifest and icons, its entry script and every
// script, style sheet and asset that script imports, directly or through other chunks.
export const trainerFiles = new Set<string>();

export function trainerApp(): Plugin {
  return {
    name: 'quillmoor-trainer-app',
    apply: 'build',
    generateBundle(_opts, bundle) {
      this.emitFile({ type: 'asset', fileName: 'trainer.webmanifest', source: manifest() });
      for (const s of ICON_SIZES) this.emitFile({ type: 'asset', fileName: iconName(s), source: encodePNG(s, s, drawIcon(s)) });

      trainerFiles.clear();
      for (const f of ['trainer.html', 'trainer.webmanifest', ...ICON_SIZES.map(iconName)]) trainerFiles.add(f);
      const entry = Object.values(bundle).find((c) => c.type === 'chunk' && c.isEntry && c.name === 'trainer');
      if (!entry) this.error('the trainer page has no entry script');
      const walk = (fileName: string) => {
        if (trainerFiles.has(fileName)) return;
        trainerFiles.add(fileName);
        const c = bundle[fileName];
        if (!c || c.type !== 'chunk') return;
        for (const f of [...c.imports, ...c.dynamicImports]) walk(f);
        for (const f of c.viteMetadata?.importedCss ?? []) trainerFiles.add(f);
        for (const f of c.viteMetadata?.importedAssets ?? []) trainerFiles.add(f);
      };
      walk(entry!.fileName);
    },
  };
}
