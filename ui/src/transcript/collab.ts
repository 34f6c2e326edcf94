import type { Activity, CollabDelivery, CollabRequest, Session, Task } from "../conversations/types";
import { list_of, object_of, text_of } from "./records";

export const COLLAB_SERVER = "qel-mcp";

/** Labels of request statuses; the last three need the user and show in the danger colour. */
export const REQUEST_STATUS_LABELS: Record<string, string> = {
  open: "waiting",
  in_progress: "handling",
  needs_clarification: "needs clarification",
  answered: "answered",
  failed: "failed",
  cancelled: "cancelled",
  expired: "expired · needs you",
  interrupted: "interrupted · needs you",
  over_budget: "out of turns · needs you",
};

export const OPEN_REQUEST_STATUSES = new Set(["open", "in_progress", "needs_clarification"]);
export const NEEDS_YOU_REQUEST_STATUSES = new Set(["expired", "interrupted", "over_budget"]);

export const request_status_label = (status: string | undefined): string => REQUEST_STATUS_LABELS[status ?? ""] ?? status ?? "";

const TITLE_LIMIT = 32;
const TITLE_CUT = 31;

/** How a conversation is named in collaboration texts: its handle, else a short title and id. */
export function conversation_label(session: Pick<Session, "id" | "handle" | "title">, long = false): string {
  if (session.handle) return `@${session.handle}`;
  let title = session.title ?? "";
  if (!long && title.length > TITLE_LIMIT) title = `${title.slice(0, TITLE_CUT).trimEnd()}…`;
  return `${title} (${session.id.slice(0, 6)})`;
}

const HEX = /^[0-9a-f]+$/;

/** The conversation a collaboration tool's `to` argument names, and how to call it. */
export function collab_target(to: unknown, sessions: readonly Session[]): { text: string; session?: Session } {
  const target = typeof to === "string" ? to.replace(/^@/, "").toLowerCase() : "";
  if (!target) return { text: "an agent" };
  let session = sessions.find((s) => s.handle?.toLowerCase() === target);
  if (!session && target.length >= 6 && HEX.test(target)) {
    const matches = sessions.filter((s) => s.id.toLowerCase().startsWith(target));
    if (matches.length === 1) session = matches[0];
  }
  if (session) return { text: conversation_label(session), session };
  return { text: HEX.test(target) ? target : `@${target}` };
}

const text_arg = (args: Record<string, unknown> | undefined, name: string): string => {
  const value = args?.[name];
  return typeof value === "string" ? value : "";
};

/** The title a collaboration step shows instead of its own, or none. */
export function collab_title(activity: Activity, sessions: readonly Session[]): string | undefined {
  if (activity.server !== COLLAB_SERVER) return undefined;
  const args = object_of(activity.arguments, "a step's arguments");
  switch (activity.tool) {
    case "send_request":
      return `Asked ${collab_target(args?.to, sessions).text}: ${text_arg(args, "request")}`;
    case "ask_clarification":
      return `Asked for clarification: ${text_arg(args, "text")}`;
    case "answer_clarification":
      return `Answered the clarification: ${text_arg(args, "text")}`;
    case "complete_request":
      return args?.outcome === "failed" ? `Reported it couldn't: ${text_arg(args, "result")}` : `Replied: ${text_arg(args, "result")}`;
    case "list_collaborators":
      return "Looked up the mentioned agents";
    default:
      return undefined;
  }
}

/** The title an activity row shows. */
export const activity_title = (activity: Activity, sessions: readonly Session[]): string =>
  collab_title(activity, sessions) ?? text_of(activity.title, "a step's title");

const is_delivery = (entry: unknown): entry is CollabDelivery => typeof entry === "object" && entry !== null && !Array.isArray(entry);

/** One message of another agent (or a notice) inside a turn that a request started. */
export interface CollabEntry {
  /** Conversation id of the sender; none for a notice. */
  sender?: string;
  name: string;
  label?: string;
  body: string;
  context?: string;
}

function sender_name(sender: string, request: CollabRequest, sessions: readonly Session[]): string {
  const listed = sessions.find((s) => s.id === sender);
  if (listed) return conversation_label(listed);
  return (sender === request.from ? request.fromName : request.toName) ?? "";
}

function delivery_label(kind: string, request: CollabRequest | undefined): string | undefined {
  switch (kind) {
    case "request":
      return "asks";
    case "clarification":
      return "needs clarification";
    case "answer":
      return "answered your question";
    case "result":
      return request?.status === "failed" ? "couldn't complete your request" : "replied";
    default:
      return undefined;
  }
}

const HEADER = /^\[Qel collaboration · from (.+?) · request (\S+?) · exchange (\S+?)\]\r?\n([\s\S]*)$/;
/**
 * A first line that only introduces a result: the quoted request, the name it went to (which may
 * hold blanks, as a conversation label does), its status in parentheses and a colon, nothing after.
 */
const RESULT_LINE = /^Result of your request "(?:[^"\\]|\\.)*" to .+ \([^\s()]+\):$/;

function trim_body(body: string): string {
  let text = body.replace(/^Request: /, "");
  for (const tail of ["\n\nWhen done, call complete_request(", "\n\nAnswer with answer_clarification("]) {
    const at = text.indexOf(tail);
    if (at >= 0) text = text.slice(0, at);
  }
  const first = text.split("\n", 1)[0] ?? "";
  if (RESULT_LINE.test(first.replace(/\r$/, ""))) text = text.slice(first.length);
  return text.trim();
}

/** The entries a collaboration turn's user item shows; empty when its content has none. */
export function collab_entries(task: Task, content: string, requests: readonly CollabRequest[], sessions: readonly Session[]): CollabEntry[] {
  const deliveries = list_of(task.origin?.deliveries, "a turn's deliveries", is_delivery);
  if (deliveries.length > 0) {
    return deliveries.map((delivery) => {
      const request = requests.find((r) => r.id === delivery.requestId);
      const body = text_of(delivery.text, "a delivery's text");
      let sender: string | undefined;
      if (request && delivery.kind !== "notice") sender = delivery.kind === "request" || delivery.kind === "answer" ? request.from : request.to;
      const context = request && delivery.kind !== "request" ? request.text : undefined;
      if (!sender || !request) return { name: "", body, context };
      return { sender, name: sender_name(sender, request, sessions), label: delivery_label(delivery.kind, request), body, context };
    });
  }
  const entries: CollabEntry[] = [];
  for (const part of content.split("\n\n---\n\n")) {
    const match = HEADER.exec(part);
    if (!match) continue;
    const name = match[1]!;
    const body = trim_body(match[4]!);
    entries.push(name === "Qel" ? { name, body } : { sender: name, name, body });
  }
  return entries;
}

/** Hue of a sender's avatar and border, stable for the sender's id. */
export function sender_hue(id: string): number {
  let hue = 0;
  for (let i = 0; i < id.length; i++) hue = (hue * 31 + id.charCodeAt(i)) % 360;
  return hue;
}

/** The avatar letter: the first letter or digit of the name, upper case; "?" without one. */
export function avatar_letter(name: string): string {
  const match = /[\p{L}\p{N}]/u.exec(name);
  return match ? match[0].toUpperCase() : "?";
}

/** Runner names as collaboration headers show them. */
export function short_runner_label(runner: string): string {
  return ({ codex: "Codex", claude: "Claude Code", pi: "Pi" } as Record<string, string>)[runner] ?? runner;
}
