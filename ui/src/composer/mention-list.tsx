import { Fragment } from "react";
import { AgentBadge } from "../badges/badges";
import { agent_label } from "../badges/agents";
import { short_id } from "./handles";
import type { ComposerSession } from "./port";

export interface Naming {
  session: ComposerSession;
  suggestion: string | null;
  /** Where the "@" that asked for this conversation stands in the draft. */
  start: number;
}

const PANEL = "absolute inset-x-0 bottom-full z-30 mb-2 overflow-hidden rounded-xl border border-border bg-popover shadow-xl";

/** What a mention row says on its right: "archived", else its short id (without a handle) and its agent. */
export function mention_detail(session: ComposerSession): string {
  if (session.archived) return "archived";
  return [session.handle ? "" : short_id(session.id), session.runner ? agent_label(session.runner) : ""].filter(Boolean).join(" · ");
}

/** The conversations that "@" can mention, grouped into agents with a handle and the others. */
export function MentionList({
  candidates,
  active,
  onPick,
  onHover,
}: {
  candidates: readonly ComposerSession[];
  active: number;
  onPick: (session: ComposerSession) => void;
  onHover: (index: number) => void;
}) {
  return (
    <div role="listbox" aria-label="Mention an agent" className={`${PANEL} py-1`}>
      {candidates.map((s, i) => {
        const kind = s.handle ? "Agents" : "Conversations";
        const previous = i > 0 ? (candidates[i - 1].handle ? "Agents" : "Conversations") : null;
        const detail = mention_detail(s);
        return (
          <Fragment key={s.id}>
            {kind !== previous && (
              <div role="presentation" className="px-3 pt-1.5 pb-1 text-[11px] font-medium text-muted-foreground">
                {kind}
              </div>
            )}
            <div
              role="option"
              aria-selected={i === active}
              aria-disabled={s.archived || undefined}
              onMouseDown={(e) => {
                e.preventDefault();
                onPick(s);
              }}
              onMouseEnter={() => onHover(i)}
              className={`mx-1 flex h-8 items-center gap-2 rounded-md px-2 text-[13px] ${i === active ? "bg-muted" : ""} ${s.archived ? "opacity-50" : ""}`}
            >
              <AgentBadge runner={s.runner} size="small" />
              {s.handle && <span className="font-medium text-foreground">@{s.handle}</span>}
              <span className="min-w-0 flex-1 truncate text-muted-foreground">{s.title || "Untitled"}</span>
              {detail && <span className="shrink-0 text-[11px] text-muted-foreground">{detail}</span>}
            </div>
          </Fragment>
        );
      })}
    </div>
  );
}

function Key({ children }: { children: string }) {
  return <kbd className="rounded border border-border bg-muted px-1 text-[10px] text-muted-foreground">{children}</kbd>;
}

/** Offers a handle for a conversation picked without one, or its short id instead. */
export function NamingPrompt({ naming, onName, onShortId }: { naming: Naming; onName: () => void; onShortId: () => void }) {
  const { session, suggestion } = naming;
  return (
    <div role="dialog" aria-label="Name this agent" className={`${PANEL} p-3`}>
      <p className="text-[13px] font-medium text-foreground">Give {session.title || "this conversation"} a handle?</p>
      <p className="mt-0.5 text-[12px] text-muted-foreground">You and other agents can then mention it by name instead of its ID.</p>
      <div className="mt-2.5 flex flex-wrap items-center gap-2">
        {suggestion && (
          <button
            type="button"
            onMouseDown={(e) => {
              e.preventDefault();
              onName();
            }}
            className="inline-flex h-7 items-center gap-2 rounded-md bg-accent px-2.5 text-[12px] font-medium text-accent-foreground"
          >
            Name it @{suggestion} <Key>↵</Key>
          </button>
        )}
        <button
          type="button"
          onMouseDown={(e) => {
            e.preventDefault();
            onShortId();
          }}
          className="inline-flex h-7 items-center gap-2 rounded-md border border-border px-2.5 text-[12px] font-medium text-foreground hover:bg-muted"
        >
          Mention as @{short_id(session.id)} <Key>Tab</Key>
        </button>
        <span className="ml-auto text-[11px] text-muted-foreground">Esc to go back</span>
      </div>
    </div>
  );
}
