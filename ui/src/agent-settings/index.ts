import { createElement } from "react";
import type { Machine } from "../stores/app-state";

// Placeholder until the agent settings land; the computer page mounts the tab from here.

export function AgentsTab(props: { machine: Machine; focus: string | null }) {
  return createElement("p", { className: "text-muted-foreground", "data-machine": props.machine.id }, "Agents are managed here soon.");
}
