import { createElement } from "react";
import type { Machine } from "../stores/app-state";

// Placeholders until this computer's daemon views land; the computer page mounts them from here.

const placeholder = (machine: Machine, text: string) =>
  createElement("p", { className: "text-muted-foreground", "data-machine": machine.id }, text);

export function ServiceTab(props: { machine: Machine }) {
  return placeholder(props.machine, "The service is managed here soon.");
}

export function DevicesAccessTab(props: { machine: Machine }) {
  return placeholder(props.machine, "Devices and access are managed here soon.");
}

export function LocalPermissionsSection(props: { machine: Machine }) {
  return placeholder(props.machine, "Permissions are shown here soon.");
}
