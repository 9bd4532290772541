import { crc32, inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { drawIcon, encodePNG, manifest } from './trainer-app';

interface Chunk {
  type: string;
  data: Buffer;
  crc: number;
}

function chunks(png: Buffer): Chunk[] {
  expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  const out: Chunk[] = [];
  for (let at = 8; at < png.length; ) {
    const len = png.readUInt32BE(at);
    out.push({
      type: png.subarray(at + 4, at + 8).toString('ascii'),
      data: png.subarray(at + 8, at + 8 + len),
      crc: png.readUInt32BE(at + 8 + len),
    });
    at += 12 + len;
  }
  return out;
}

describe('trainer icons', () => {
  it.each([192, 512])('are valid %i pixel PNG files with the code drawn in the middle', (size) => {
    const png = encodePNG(size, size, drawIcon(size));
    const cs = chunks(png);
    expect(cs.map((c) => c.type)).toEqual(['IHDR', 'IDAT', 'IEND']);
    // Every chunk's check value, against Node's own CRC-32.
    for (const c of cs) expect(c.crc).toBe(crc32(Buffer.concat([Buffer.from(c.type, 'ascii'), c.data])));
    const ihdr = cs[0]!.data;
    expect([ihdr.readUInt32BE(0), ihdr.readUInt32BE(4), ihdr[8], ihdr[9]]).toEqual([size, size, 8, 6]);

    const raw = inflateSync(cs[1]!.data);
    const stride = size * 4 + 1;
    expect(raw.length).toBe(stride * size);
    const pixel = (x: number, y: number) => [...raw.subarray(y * stride + 1 + x * 4, y * stride + 1 + x * 4 + 4)];
    expect(pixel(0, 0)).toEqual([0x0d, 0x11, 0x17, 255]);
    // Amber somewhere on the middle rows, nothing outside the central 80 % (the part a round
    // launcher mask keeps).
    const amber = (p: number[]) => p[0]! > 0xc0 && p[2]! < 0x40;
    let inside = 0;
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) {
        if (!amber(pixel(x, y))) continue;
        const r = Math.hypot(x + 0.5 - size / 2, y + 0.5 - size / 2);
        expect(r).toBeLessThan(size * 0.4);
        inside++;
      }
    }
    expect(inside).toBeGreaterThan(size * size * 0.02);
  });

  it('are named in the manifest, which keeps the app within /trainer/', () => {
    const m = JSON.parse(manifest()) as { scope: string; start_url: string; id: string; icons: { src: string; sizes: string }[] };
    expect([m.scope, m.start_url, m.id]).toEqual(['/trainer/', '/trainer/', '/trainer/']);
    expect(new Set(m.icons.map((i) => `${i.src} ${i.sizes}`))).toEqual(
      new Set(['/trainer-icon-192.png 192x192', '/trainer-icon-512.png 512x512']),
    );
  });
});
