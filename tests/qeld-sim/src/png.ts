import { deflateSync } from "node:zlib";

// A minimal PNG writer (8-bit RGB, no filtering), enough for the screenshots the simulated agent
// shows: a test card the tests and a person trying Qel can recognise.

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Buffer): number {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/** A PNG of `width` x `height` whose pixel at (x, y) is `pixel(x, y)` as [r, g, b]. */
export function png(width: number, height: number, pixel: (x: number, y: number) => [number, number, number]): Buffer {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) rows.set(pixel(x, y), row + 1 + x * 3);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

/** A desktop-like test card: a title bar, a window and colour bars, tinted by `hue` (0-359). */
export function screenshot(hue: number, width = 320, height = 200): Buffer {
  const bars: [number, number, number][] = [
    [230, 230, 230],
    [230, 200, 40],
    [40, 200, 210],
    [40, 190, 60],
    [200, 50, 190],
    [210, 40, 40],
    [40, 60, 210],
  ];
  const tint = (v: number) => Math.round(v * 0.6 + ((hue * 7) % 100));
  return png(width, height, (x, y) => {
    if (y < 14) return [40, 42, 54];
    const inWindow = x > 24 && x < width - 24 && y > 34 && y < height - 24;
    if (!inWindow) return [tint(70), tint(90), tint(140)];
    if (y < 48) return [225, 225, 232];
    return bars[Math.floor(((x - 25) / (width - 49)) * bars.length)] ?? bars[0];
  });
}
