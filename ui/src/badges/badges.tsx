import type { CSSProperties } from "react";
import { Check, Square, X } from "lucide-react";
import { agent_colours, agent_letter } from "./agents";

const BADGE_SIZES = {
  small: "h-4 w-4 rounded-[4px] text-[9px]",
  medium: "h-5 w-5 rounded-[5px] text-[11px]",
  large: "h-7 w-7 rounded-md text-[14px]",
} as const;

/** A rounded square with the agent's letter on its colour; decorative, the label says who it is. */
export function AgentBadge({ runner, size = "medium" }: { runner?: string | null; size?: keyof typeof BADGE_SIZES }) {
  const colours = agent_colours(runner);
  return (
    <span
      aria-hidden
      data-agent-badge={runner ?? ""}
      className={`inline-flex bg-(--badge) dark:bg-(--badge-dark) shrink-0 items-center justify-center font-bold leading-none text-white select-none ${BADGE_SIZES[size]}`}
      style={{ "--badge": colours.light, "--badge-dark": colours.dark } as CSSProperties}
    >
      {agent_letter(runner)}
    </span>
  );
}

/** A small ring turning in the accent colour. */
export function RunningSpinner({ size = 12 }: { size?: number }) {
  return (
    <span
      role="img"
      aria-label="Running"
      className="inline-block shrink-0 animate-spin rounded-full border-2 border-accent border-t-transparent"
      style={{ width: size, height: size }}
    />
  );
}

/** A diamond in the warning colour: a question or approval waits for the user. */
export function NeedsYouGlyph({ size = 8 }: { size?: number }) {
  return (
    <span
      role="img"
      aria-label="Needs you"
      className="inline-block shrink-0 rotate-45 rounded-[1.5px] bg-warning"
      style={{ width: size, height: size }}
    />
  );
}

/** What a turn is doing, as a small glyph with its label; nothing for a status it doesn't know. */
export function TurnStatusGlyph({
  status,
  position,
  showSuccess = false,
}: {
  status: string | null | undefined;
  position?: number | null;
  showSuccess?: boolean;
}) {
  switch (status) {
    case "running":
      return <RunningSpinner />;
    case "queued": {
      const label = typeof position === "number" ? `Queued #${position}` : "Queued";
      return (
        <span
          role="img"
          aria-label={label}
          className="inline-flex h-3.5 min-w-3.5 shrink-0 items-center justify-center rounded-full border border-dashed border-muted-foreground px-[2px] text-[8px] leading-none font-semibold text-muted-foreground"
        >
          {typeof position === "number" ? position : ""}
        </span>
      );
    }
    case "succeeded":
      if (!showSuccess) return null;
      return (
        <span role="img" aria-label="Done" className="inline-flex shrink-0 text-success">
          <Check size={13} strokeWidth={2.5} aria-hidden />
        </span>
      );
    case "failed":
      return (
        <span
          role="img"
          aria-label="Failed"
          className="inline-flex h-3.5 w-3.5 shrink-0 items-center justify-center rounded-full bg-danger text-white"
        >
          <X size={9} strokeWidth={3.5} aria-hidden />
        </span>
      );
    case "cancelled":
      return (
        <span role="img" aria-label="Cancelled" className="inline-flex shrink-0 text-muted-foreground">
          <Square size={11} fill="currentColor" aria-hidden />
        </span>
      );
    default:
      return null;
  }
}
