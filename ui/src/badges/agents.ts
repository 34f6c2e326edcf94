import { text_of } from "../transcript/records";

// Which agent a runner name stands for, and the colour of its badge.

interface AgentLook {
  label: string;
  colour: string;
  dark?: string;
}

const AGENTS: Record<string, AgentLook> = {
  codex: { label: "Codex", colour: "#202024", dark: "#3a3a40" },
  claude: { label: "Claude Code", colour: "#d97757" },
  pi: { label: "Pi", colour: "#7c3aed" },
  opencode: { label: "OpenCode", colour: "#0f766e" },
  dsh: { label: "DeepSeek Harness", colour: "#4d6bfe" },
};

const MUTED = "var(--muted-foreground)";

// The runner comes straight from daemon records; one that is not text reads as no runner.
const name_of = (runner: unknown): string => (runner === null ? "" : text_of(runner, "runner"));

function known(runner: unknown): AgentLook | undefined {
  const name = name_of(runner);
  return name && Object.hasOwn(AGENTS, name) ? AGENTS[name] : undefined;
}

/** The label shown for a runner: its agent's name, an unknown name unchanged, "Agent" for none. */
export function agent_label(runner: string | null | undefined): string {
  const name = name_of(runner);
  if (!name) return "Agent";
  return known(name)?.label ?? name;
}

/** The one letter on a runner's badge. */
export function agent_letter(runner: string | null | undefined): string {
  if (runner === "codex") return "X";
  return (agent_label(runner).charAt(0) || "A").toUpperCase();
}

/** The badge colour of a runner in the light and the dark theme. */
export function agent_colours(runner: string | null | undefined): { light: string; dark: string } {
  const look = known(runner);
  if (!look) return { light: MUTED, dark: MUTED };
  return { light: look.colour, dark: look.dark ?? look.colour };
}
