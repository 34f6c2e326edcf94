import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PNG } from "pngjs";
import { afterAll, describe, expect, it } from "vitest";
import { QR_QUIET_ZONE, qr_layout, type QrLayout } from "./qr";

// The layout is read back by an independent decoder (zbarimg) from a PNG drawn module by module,
// and its format information is read here to confirm the error-correction level.

const dir = mkdtempSync(join(tmpdir(), "qel-qr-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function png_of(layout: QrLayout, scale = 4): string {
  const side = layout.size * scale;
  const png = new PNG({ width: side, height: side });
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const v = layout.dark[Math.floor(y / scale)][Math.floor(x / scale)] ? 0 : 255;
      const i = (y * side + x) * 4;
      png.data[i] = png.data[i + 1] = png.data[i + 2] = v;
      png.data[i + 3] = 255;
    }
  }
  const file = join(dir, `qr-${Math.random().toString(16).slice(2)}.png`);
  writeFileSync(file, PNG.sync.write(png));
  return file;
}

const zbar = (file: string) =>
  execFileSync("zbarimg", ["--quiet", "--raw", "-Sbinary", file], { stdio: ["ignore", "pipe", "ignore"] }).toString("utf8");

/** The error-correction level from the format bits beside the top-left finder. */
function ec_level(layout: QrLayout): string {
  const at = (r: number, c: number) => (layout.dark[r + QR_QUIET_ZONE][c + QR_QUIET_ZONE] ? 1 : 0);
  const cells = [[8, 0], [8, 1], [8, 2], [8, 3], [8, 4], [8, 5], [8, 7], [8, 8], [7, 8], [5, 8], [4, 8], [3, 8], [2, 8], [1, 8], [0, 8]];
  const bits = cells.reduce((v, [r, c]) => (v << 1) | at(r, c), 0) ^ 0b101010000010010;
  return ["M", "L", "H", "Q"][bits >> 13];
}

describe("pairing QR code", () => {
  const link = "http://127.0.0.1:7777/pair#v=1&serverId=srv-3f9a1c2b7d4e&invite=0123456789abcdef01234567";
  // Byte-mode capacities at level M: version 1 holds 14 bytes, 2 holds 26, 5 holds 84.
  const cases: [string, string, number][] = [
    ["14 bytes", "abcdefghijklmn", 1],
    ["15 bytes", "abcdefghijklmno", 2],
    ["a pairing link", link, 5],
    ["non-ASCII text", "Qel · Büro-Mac ✓", 2],
  ];
  it.each(cases)("%s reads back the same text at level M in the smallest version", (_what, text, version) => {
    const layout = qr_layout(text);
    expect(layout.version).toBe(version);
    expect(layout.size).toBe(17 + 4 * version + 2 * QR_QUIET_ZONE);
    expect(ec_level(layout)).toBe("M");
    expect(zbar(png_of(layout)).replace(/\n$/, "")).toBe(text);
  });

  it("leaves a quiet zone of exactly two light modules", () => {
    const { dark, size } = qr_layout(link);
    const border = (i: number) => [dark[i], dark[size - 1 - i], dark.map((row) => row[i]), dark.map((row) => row[size - 1 - i])].flat();
    expect(border(0).some(Boolean) || border(1).some(Boolean)).toBe(false);
    expect(border(2).some(Boolean)).toBe(true);
  });
});
