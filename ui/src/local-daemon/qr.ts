import { create } from "qrcode";

// The pairing QR code: level M, the smallest version that holds the text, a quiet zone of two
// modules. Encoding is the library's; this only lays the modules out.

export const QR_QUIET_ZONE = 2;
export const QR_PIXELS = 160;

export interface QrLayout {
  /** Modules per side, quiet zone included. */
  size: number;
  version: number;
  /** Row-major, true for a dark module. */
  dark: boolean[][];
}

export function qr_layout(text: string): QrLayout {
  const code = create(text, { errorCorrectionLevel: "M" });
  const n = code.modules.size;
  const size = n + 2 * QR_QUIET_ZONE;
  const dark = Array.from({ length: size }, (_, row) =>
    Array.from({ length: size }, (_, col) => {
      const r = row - QR_QUIET_ZONE;
      const c = col - QR_QUIET_ZONE;
      return r >= 0 && c >= 0 && r < n && c < n && code.modules.get(r, c) === 1;
    }),
  );
  return { size, version: code.version, dark };
}

/** The dark modules as one SVG path in module units. */
export function qr_path(layout: QrLayout): string {
  const parts: string[] = [];
  layout.dark.forEach((row, y) => row.forEach((on, x) => on && parts.push(`M${x} ${y}h1v1h-1z`)));
  return parts.join("");
}
