// This computer's own daemon: the views the computer page and the add-computer dialog mount.
import { createElement, lazy, Suspense } from "react";
import type { Machine } from "../stores/app-state";

// The pairing code's QR encoder is only needed once this tab opens (never on a build without a
// local daemon), so it stays out of the main script.
const DevicesTab = lazy(() => import("./devices-tab").then((m) => ({ default: m.DevicesAccessTab })));
export function DevicesAccessTab(props: { machine: Machine }) {
  return createElement(Suspense, { fallback: null }, createElement(DevicesTab, props));
}
export { ServiceTab } from "./service-tab";
export { LocalPermissionsSection } from "./permissions";
export { LocalSetupCard } from "./setup-card";
