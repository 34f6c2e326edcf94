import { useEffect, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "../components/toaster";
import type { Question, Session } from "../conversations/types";
import type { Machine } from "../stores/app-state";
import { base_url } from "../pairing/addresses";
import { answer_question } from "../daemon/requests";
import { health_silent, useHealth } from "../daemon/health";
import { history_key } from "../pairing/tokens";
import { unreachable } from "../conversations/daemon-requests";
import { COPY_TURNS, answer_failed_text, get_card_session, pending_in_copy } from "./unreachable";
import { AgentBadge } from "../badges/badges";
import { format_relative } from "../badges/formats";
import { Logo } from "../components/logo";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { useApp, useAppStore } from "../frame/context";
import { show_conversation } from "../frame/navigation";
import { useConversationStore } from "../conversations/context";
import { ComputerIcon } from "../computer-settings/computer-icon";
import { QuestionCard, type AnswerBody } from "../transcript/question-card";
import { useWaitingList, type WaitingEntry } from "../events/waiting";
import { read_session } from "../daemon/session-record";
import { objects_of } from "../transcript/records";

export const CARD_FRESH_MS = 30_000;

/** Where a key belongs to something else: a dialog or menu over the view, or a control of a form. */
const ELSEWHERE = '[role="dialog"], [role="alertdialog"], [role="menu"], [role="menubar"], [role="listbox"]';
/** The view itself: a spot of it that takes no keys of its own leaves Enter to the selected card. */
const VIEW = "[data-needs-you]";
/** The sidebar's way into the view, which keeps the focus once it opened it. */
const WAY_IN = "[data-needs-you-entry]";
const CONTROL_TAGS = new Set(["INPUT", "TEXTAREA", "SELECT"]);
const CONTROL_ROLES = new Set(["switch", "checkbox", "radio", "combobox", "slider", "spinbutton", "textbox", "menuitem", "option", "tab"]);
const ACTIVATES = new Set(["BUTTON", "A", "SUMMARY"]);
const ACTIVATES_ROLES = new Set(["button", "link"]);

interface KeyTarget {
  tagName?: string;
  isContentEditable?: boolean;
  getAttribute?: (name: string) => string | null;
  closest?: (selector: string) => unknown;
}

/** Where Enter opens the selected card: the page, a spot of the view without an action of its own, or the way in. */
function enter_is_ours(target: KeyTarget): boolean {
  const tag = target.tagName ?? "";
  if (tag === "BODY" || tag === "HTML") return true;
  if (target.closest?.(WAY_IN)) return true;
  if (ACTIVATES.has(tag) || ACTIVATES_ROLES.has(target.getAttribute?.("role") ?? "")) return false;
  return !!target.closest?.(VIEW);
}

/**
 * Keys of the view; never while a modifier is held, once something else handled the key, or while
 * the focus is in a dialog, a menu or a form control. Enter is taken only where nothing else would
 * act on it: every other button and link, in the cards, the sidebar or the header, keeps its own.
 */
export function needs_you_key(e: {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  defaultPrevented?: boolean;
  target: EventTarget | null;
}): "next" | "previous" | "Approve" | "Deny" | "Open conversation" | null {
  if (e.metaKey || e.ctrlKey || e.altKey || e.defaultPrevented) return null;
  const target = e.target as KeyTarget | null;
  if (target) {
    const tag = target.tagName ?? "";
    if (CONTROL_TAGS.has(tag) || target.isContentEditable) return null;
    if (CONTROL_ROLES.has(target.getAttribute?.("role") ?? "")) return null;
    if (target.closest?.(ELSEWHERE)) return null;
    if (e.key === "Enter" && !enter_is_ours(target)) return null;
  }
  switch (e.key) {
    case "ArrowDown":
    case "j":
    case "J":
      return "next";
    case "ArrowUp":
    case "k":
    case "K":
      return "previous";
    case "a":
    case "A":
      return "Approve";
    case "d":
    case "D":
      return "Deny";
    case "Enter":
      return "Open conversation";
    default:
      return null;
  }
}

interface Detail {
  session: Session | null;
  questions: Question[];
}

/** What a card needs of GET /sessions/{id}: the conversation, if readable, and its questions with a text id. */
export function read_detail(value: unknown): Detail {
  const record = typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const questions = objects_of(record.questions, "a conversation's questions").filter((q): q is Question => typeof q.id === "string");
  return { session: read_session(record.session), questions };
}

function WaitingCard({ entry, machine, selected, onSelect }: { entry: WaitingEntry; machine: Machine | undefined; selected: boolean; onSelect: () => void }) {
  const app = useAppStore();
  const conversations = useConversationStore();
  const client = useQueryClient();
  const base = machine ? base_url(machine) : "";
  const name = machine?.name ?? "The computer";
  const key = ["needs-you", base, entry.session.id, entry.session.updatedAt ?? ""] as const;
  const detail = useQuery({
    queryKey: key,
    queryFn: async () => read_detail(await get_card_session(base, entry.session.id)),
    staleTime: CARD_FRESH_MS,
    enabled: base !== "",
  });
  const health = useHealth(machine);
  // As for sending: a computer whose Health answers with an error of its own still takes answers.
  const away = (health.isError && health_silent(health.error)) || (detail.isError && unreachable(detail.error));
  // What the computer said last still holds; without it, the copy saved on this device.
  const copyKey = machine ? history_key(machine) : "";
  const copy = useQuery({
    queryKey: ["needs-you-copy", copyKey, entry.session.id, entry.session.updatedAt ?? ""],
    queryFn: async () => pending_in_copy(await app.services.history.load(copyKey, entry.session.id, null, COPY_TURNS)),
    enabled: away && copyKey !== "" && detail.data === undefined,
    staleTime: 0,
    retry: false,
  });
  const pending = (detail.data?.questions ?? (away ? copy.data : undefined) ?? []).filter((q) => q.status === "pending");
  const session = detail.data?.session ?? entry.session;

  // Health answering after the card got no answer is the sign the computer is back: the card asks
  // again at once, rather than when its conversation next changes.
  const refetch = detail.refetch;
  const answered = health.dataUpdatedAt;
  const failed = detail.isError && unreachable(detail.error) ? detail.errorUpdatedAt : null;
  useEffect(() => {
    if (failed !== null && answered > failed) void refetch();
  }, [answered, failed, refetch]);

  const answer = async (question: Question, body: AnswerBody): Promise<boolean> => {
    try {
      await answer_question(base, question.taskId ?? "", question.id, body);
      if (conversations.machineId === entry.machineId && conversations.sessionId === entry.session.id) conversations.resync();
      await client.invalidateQueries({ queryKey: key });
      return true;
    } catch (error) {
      toast.error(answer_failed_text(error, name));
      return false;
    }
  };

  const header = (
    <div className="flex min-w-0 items-center gap-1.5 text-[12px] text-muted-foreground">
      <AgentBadge runner={session.runner} size="small" />
      {session.handle && <span>@{session.handle} ·</span>}
      <span className="truncate font-medium text-foreground">{session.title ?? "Conversation"}</span>
      <span>·</span>
      {machine && <ComputerIcon machine={machine} size={12} />}
      <span className="truncate">{machine?.name ?? ""}</span>
      <span className="shrink-0">· {format_relative(session.updatedAt)}</span>
    </div>
  );

  return (
    <article
      data-waiting={`${entry.machineId}/${entry.session.id}`}
      data-selected={selected || undefined}
      onMouseDown={onSelect}
      // Ringed in the solid accent: the translucent ring colour is too faint on the page to mark
      // which card the keys act on.
      className={cn("flex flex-col gap-2 rounded-xl border border-border bg-background p-3", selected && "ring-2 ring-accent")}
    >
      {header}
      {pending.length > 0 ? (
        // Each question keeps its own heading, so the kind of answer asked for shows.
        pending.map((q) => (
          <QuestionCard key={q.id} question={q} answer={answer} unavailable={away ? `${name} is not reachable. Answer once it is back.` : undefined} />
        ))
      ) : (
        <p className="text-[12.5px] text-muted-foreground">
          {away ? `${name} is not reachable.` : detail.isLoading ? "Loading…" : detail.isError ? "Could not load the question." : "Answered"}
        </p>
      )}
      <div>
        <Button variant="link" size="sm" onClick={() => show_conversation(app, entry.machineId, entry.session.id)}>
          Open conversation
        </Button>
      </div>
    </article>
  );
}

/** Every conversation waiting for the user, on every computer, with its questions to answer here. */
export function NeedsYouView() {
  const list = useWaitingList();
  const machines = useApp((s) => s.machines);
  const [selected, setSelected] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const count = list.length;
  const computers = new Set(list.map((e) => e.machineId)).size;
  const index = Math.min(selected, Math.max(0, count - 1));

  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      const action = needs_you_key(e);
      if (!action || count === 0) return;
      if (action === "next" || action === "previous") {
        e.preventDefault();
        setSelected(Math.max(0, Math.min(count - 1, index + (action === "next" ? 1 : -1))));
        return;
      }
      const card = root.current?.querySelectorAll<HTMLElement>("[data-waiting]")[index];
      const button = card && [...card.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === action && !b.disabled);
      if (!button) return;
      e.preventDefault();
      button.click();
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  }, [count, index]);

  const heading = <h1 className="text-[18px] font-semibold">Needs you</h1>;
  if (count === 0) {
    return (
      <div className="flex min-h-0 flex-1 flex-col px-6 pb-8">
        <div className="mx-auto w-full max-w-[720px] pt-2">{heading}</div>
        <div className="flex flex-1 flex-col items-center justify-center gap-3 text-muted-foreground">
          <Logo size={40} />
          <p>Nothing is waiting for you.</p>
        </div>
      </div>
    );
  }
  return (
    <div ref={root} data-needs-you="" className="flex min-h-0 flex-1 flex-col overflow-y-auto px-6 pb-8">
      <div className="mx-auto flex w-full max-w-[720px] flex-col gap-3">
        <div className="flex flex-wrap items-baseline gap-x-3 pt-2">
          {heading}
          <span className="text-muted-foreground">
            {count} waiting on {computers} computer{computers > 1 ? "s" : ""}
          </span>
          <span className="ml-auto text-[11.5px] text-muted-foreground">
            <kbd className="rounded border border-border px-1">A</kbd> approve · <kbd className="rounded border border-border px-1">D</kbd> deny
          </span>
        </div>
        {list.map((entry, i) => (
          <WaitingCard
            key={`${entry.machineId}/${entry.session.id}`}
            entry={entry}
            machine={machines.find((m) => m.id === entry.machineId)}
            selected={count > 1 && i === index}
            onSelect={() => setSelected(i)}
          />
        ))}
      </div>
    </div>
  );
}
