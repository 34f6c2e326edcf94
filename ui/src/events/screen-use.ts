/** One use of this computer's screen: an agent's turn, or another device in control. */
export interface ScreenUse {
  source: "agent" | "control";
  active: boolean;
  since: string;
  sessionId?: string;
  taskId?: string;
  clientId?: string;
}

const text_field = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);

/** A record as the daemon sends it, or null for anything that is not one. */
export function read_screen_use(value: unknown): ScreenUse | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const r = value as Record<string, unknown>;
  if ((r.source !== "agent" && r.source !== "control") || typeof r.active !== "boolean") return null;
  const use: ScreenUse = { source: r.source, active: r.active, since: typeof r.since === "string" ? r.since : "" };
  for (const key of ["sessionId", "taskId", "clientId"] as const) {
    const v = text_field(r[key]);
    if (v) use[key] = v;
  }
  return use;
}

/** An agent's use is keyed by its conversation, another device's by its client. */
export const screen_use_key = (use: ScreenUse): string =>
  use.source === "agent" ? `agent/${use.sessionId ?? ""}` : `control/${use.clientId ?? ""}`;

/** The active uses listed in Health, invalid and inactive ones left out. */
export function screen_uses_from_health(list: unknown): Map<string, ScreenUse> {
  const uses = new Map<string, ScreenUse>();
  for (const entry of Array.isArray(list) ? list : []) {
    const use = read_screen_use(entry);
    if (use?.active) uses.set(screen_use_key(use), use);
  }
  return uses;
}

/** A "screenUse" event replaces the entry of its key, and keeps it only while it is active. */
export function apply_screen_use(uses: ReadonlyMap<string, ScreenUse>, use: ScreenUse): Map<string, ScreenUse> {
  const next = new Map(uses);
  if (use.active) next.set(screen_use_key(use), use);
  else next.delete(screen_use_key(use));
  return next;
}

/** The banner's text and tooltip for the uses, with the agent's conversation title when known. */
export function screen_use_texts(uses: readonly ScreenUse[], titleOf: (sessionId: string) => string | undefined): { text: string; tooltip: string } {
  const agent = uses.find((u) => u.source === "agent");
  const n = uses.length;
  if (agent) {
    const title = agent.sessionId ? titleOf(agent.sessionId) : undefined;
    return { text: "Agent is using the screen", tooltip: `Agent is using the screen${title ? ` · ${title}` : ""}${n > 1 ? ` (+${n - 1})` : ""}` };
  }
  return { text: "Screen in use", tooltip: n > 1 ? `${n} devices are controlling this computer` : "Another device is controlling this computer" };
}
