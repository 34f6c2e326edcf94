import { agent_label } from "../badges/agents";
import { has_feature, type Health, type Runner } from "../daemon/health";

// What the composer offers, derived afresh from the computer's Health, the open conversation and
// the turn choices made for new chats.

export type TurnPrefs = Record<string, { runner?: string; model?: string; effort?: string } | undefined>;

export interface ChoiceInput {
  machineId: string;
  health: Health | null | undefined;
  /** The open conversation; none for a new chat. */
  session: { runner?: string | null; model?: string | null; effort?: string | null; handle?: string | null } | null;
  turnPrefs: TurnPrefs;
}

export interface TurnChoices {
  /** Name of the runner in use; empty when none is known. */
  runnerName: string;
  runner: Runner | null;
  /** The available runners a new chat may choose among. */
  available: Runner[];
  /** Key under which a new chat's model and effort are kept. */
  prefsKey: string;
  attachAllowed: boolean;
  choicesShown: boolean;
  model: string;
  effort: string;
  steerFeature: boolean;
}

function runners_of(health: Health | null | undefined): Runner[] {
  return Array.isArray(health?.runners) ? health.runners.filter((r) => r && typeof r.name === "string") : [];
}

/** The computer's default runner: the one Health names, else the one marked default. */
export function default_runner(health: Health | null | undefined): Runner | null {
  const runners = runners_of(health);
  const named = health?.runner ? runners.find((r) => r.name === health.runner) : undefined;
  return named ?? runners.find((r) => r.default) ?? null;
}

export function turn_choices(input: ChoiceInput): TurnChoices {
  const { machineId, health, session, turnPrefs } = input;
  const runners = runners_of(health);
  const available = runners.filter((r) => r.available);
  let runner: Runner | null;
  let runnerName: string;
  if (session) {
    runnerName = session.runner ?? "";
    runner = runners.find((r) => r.name === runnerName) ?? null;
  } else {
    const chosen = turnPrefs[machineId]?.runner;
    runner = available.find((r) => r.name === chosen) ?? default_runner(health);
    runnerName = runner?.name ?? health?.runner ?? "";
  }
  const prefsKey = `${machineId}/${runnerName}`;
  const prefs = session ? { model: session.model ?? "", effort: session.effort ?? "" } : (turnPrefs[prefsKey] ?? {});
  return {
    runnerName,
    runner,
    available,
    prefsKey,
    attachAllowed: has_feature(health, "uploads") && runner?.images !== false,
    choicesShown: has_feature(health, "taskOptions"),
    model: prefs.model ?? "",
    effort: prefs.effort ?? "",
    steerFeature: has_feature(health, "steer"),
  };
}

/** Steering adds to the running turn; it needs the runner, the daemon and no stop under way. */
export function steer_mode(
  choices: TurnChoices,
  task: { status?: string } | null | undefined,
  cancelling: boolean,
): boolean {
  return task?.status === "running" && !!choices.runner?.steer && choices.steerFeature && !cancelling;
}

export interface PlaceholderInput {
  steer: boolean;
  busy: boolean;
  open: boolean;
  collab: boolean;
  handle?: string | null;
  runnerName: string;
  computer: string;
}

/** What the empty input invites the user to write. */
export function composer_placeholder(p: PlaceholderInput): string {
  if (p.steer) return "Add to what the agent is doing…";
  if (p.busy) return "Draft the next message…";
  if (p.open && p.collab) {
    return p.handle ? `Reply to @${p.handle}, or @mention another agent…` : "Reply, or @mention another agent…";
  }
  if (p.open) return "Reply…";
  // The agent's own name, as everywhere a conversation's agent is named; a runner's Health label
  // may say more about how it is connected than who it is.
  const who = p.runnerName ? agent_label(p.runnerName) : "an agent";
  return `Ask ${who} on ${p.computer}…`;
}

/** A runner's label: the one its Health record gives, else the known agent's. */
export function runner_label(runner: Runner | null | undefined, name: string): string {
  return runner?.label || agent_label(name);
}
