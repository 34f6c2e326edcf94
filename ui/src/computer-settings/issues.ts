import { toast } from "../components/toaster";
import type { Health, HealthCheck } from "../daemon/health";
import { host_text } from "../pairing/addresses";
import { own } from "../stores/records";
import { read_agent_status } from "../agent-settings/rules";
import { check_state, missing_checks, read_checks, type CheckState } from "./status";

// What is wrong on a computer, in words the user can act on, and the macOS permissions it needs.

export interface MacPermission {
  key: string;
  label: string;
  required: boolean;
  use: string;
}

export const MAC_PERMISSIONS: readonly MacPermission[] = [
  { key: "screenRecording", label: "Screen & System Audio Recording", required: true, use: "Screenshots and the live view" },
  { key: "accessibility", label: "Accessibility", required: true, use: "The agent's clicks and typing, and controlling the Mac from here" },
  { key: "localNetwork", label: "Local Network", required: false, use: "The live view and agents reaching devices on its network" },
  { key: "files", label: "Desktop, Documents and Downloads folders", required: false, use: "Agents working on files in those folders" },
];

/** An agent as Health reports it. */
export interface AgentStatus {
  name: string;
  label?: string;
  enabled?: boolean;
  state?: string;
  [key: string]: unknown;
}

export function health_agents(health: Health | null | undefined): AgentStatus[] {
  const list = health?.agents;
  return Array.isArray(list) ? list.map((a) => read_agent_status(a)).filter((a): a is AgentStatus => a !== null) : [];
}

/** "<ready> of <total> ready", or "–" when the daemon lists no agents. */
export function agents_summary(health: Health | null | undefined): string {
  const agents = health_agents(health);
  if (agents.length === 0) return "–";
  const ready = agents.filter((a) => a.enabled === true && a.state === "ready").length;
  return `${ready} of ${agents.length} ready`;
}

export interface ComputerIssue {
  key: string;
  label: string;
  detail?: string;
  /** Where the user fixes it: the General tab's permissions or the Agents tab. */
  link?: { text: "See permissions"; tab: "general" } | { text: "See agents"; tab: "agents" };
}

const OTHER_LABELS: Record<string, string> = { actuation: "Desktop actuation", display: "Display" };

/** Every missing check of a Health record, in the record's order. */
export function computer_issues(health: Health): ComputerIssue[] {
  const agents = health_agents(health);
  return missing_checks(health).map(([key, check]) => {
    const base = { key, ...(check.detail ? { detail: check.detail } : {}) };
    const permission = MAC_PERMISSIONS.find((p) => p.key === key);
    if (permission) return { ...base, label: permission.label, link: { text: "See permissions", tab: "general" } };
    const agent = agents.find((a) => a.name === key);
    if (agent || key === "codex") return { ...base, label: agent?.label || (key === "codex" ? "Codex" : key), link: { text: "See agents", tab: "agents" } };
    return { ...base, label: own(OTHER_LABELS, key) ?? key };
  });
}

export interface PermissionRow extends MacPermission {
  state: CheckState;
  check?: HealthCheck;
}

/** A remote Mac's permissions, or null when the daemon does not ask for them (not a Mac, or not needed). */
export function remote_permissions(health: Health | null | undefined): PermissionRow[] | null {
  const checks = new Map(read_checks(health));
  const screen = checks.get("screenRecording");
  if (!screen || (screen.detail ?? "").startsWith("not needed")) return null;
  return MAC_PERMISSIONS.map((p) => {
    const check = checks.get(p.key);
    return { ...p, state: check_state(check), ...(check ? { check } : {}) };
  });
}

/** "All 4 allowed" or "3 of 4 allowed". */
export function permissions_summary(rows: readonly PermissionRow[]): string {
  const allowed = rows.filter((r) => r.state === "ok").length;
  return allowed === rows.length ? `All ${rows.length} allowed` : `${allowed} of ${rows.length} allowed`;
}

/** Warns that some of a computer's daemons may still accept this device after a removal. */
export function removal_warning(unconfirmed: readonly string[]): void {
  if (unconfirmed.length === 0) return;
  toast.warning(`Removed here, but ${unconfirmed.map(host_text).join(", ")} still lists this device`, {
    description: "Remove it there with qeld clients delete, or from Qel on that computer.",
  });
}
