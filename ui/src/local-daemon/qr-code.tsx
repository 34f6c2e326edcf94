import { useMemo } from "react";
import { QR_PIXELS, qr_layout, qr_path } from "./qr";

/** Dark square modules on white, whatever the theme, so any camera reads it. */
export function QrCode({ text }: { text: string }) {
  const layout = useMemo(() => qr_layout(text), [text]);
  return (
    <svg
      role="img"
      aria-label="Pairing QR code"
      width={QR_PIXELS}
      height={QR_PIXELS}
      viewBox={`0 0 ${layout.size} ${layout.size}`}
      shapeRendering="crispEdges"
      className="shrink-0"
    >
      <rect width={layout.size} height={layout.size} fill="#fff" />
      <path d={qr_path(layout)} fill="#000" />
    </svg>
  );
}
