import { useState, type ComponentType } from "react";
import {
  AppWindow,
  Brain,
  Camera,
  ChevronRight,
  FileText,
  Globe,
  Keyboard,
  ListChecks,
  MousePointer2,
  CircleHelp,
  ShieldCheck,
  SquareTerminal,
  TriangleAlert,
  Wrench,
  Check,
} from "lucide-react";
import type { Activity, Session } from "../conversations/types";
import { format_duration } from "../badges/formats";
import { RunningSpinner } from "../badges/badges";
import { Dialog } from "../components/dialog";
import { cn } from "../components/cn";
import { activity_title } from "./collab";
import { AuthImage } from "./auth-image";
import { TextBlock } from "./text-block";
import { object_of, objects_of, text_of, texts_of } from "./records";

type Icon = ComponentType<{ size?: number; className?: string; "aria-hidden"?: boolean }>;

const TOOL_ICONS: Record<string, Icon> = {
  click: MousePointer2,
  type_text: Keyboard,
  key: Keyboard,
  screenshot: Camera,
  open_app: AppWindow,
  list_windows: AppWindow,
  ask_user: CircleHelp,
  request_approval: ShieldCheck,
};

const KIND_ICONS: Record<string, Icon> = {
  command: SquareTerminal,
  reasoning: Brain,
  plan: ListChecks,
  file_change: FileText,
  web_search: Globe,
  notice: TriangleAlert,
};

export function activity_icon(activity: Activity): Icon {
  if (activity.kind === "tool") return TOOL_ICONS[activity.tool ?? ""] ?? Wrench;
  return KIND_ICONS[activity.kind ?? ""] ?? Wrench;
}

/** The small label on the right: tool name, "shell", or the kind in words. */
export function activity_label(activity: Activity): string {
  switch (activity.kind) {
    case "tool":
      return activity.tool ?? "";
    case "command":
      return "shell";
    case "reasoning":
    case "notice":
      return "";
    default:
      return (activity.kind ?? "").replace("_", " ");
  }
}

/** How long a finished step took; nothing while it runs, for notices, or when it was instant. */
export function activity_duration(activity: Activity): string {
  if (activity.status === "running" || activity.kind === "notice") return "";
  const text = format_duration(activity.startedAt, activity.updatedAt);
  return text === "0s" ? "" : text;
}

function StatusMark({ activity }: { activity: Activity }) {
  if (activity.kind === "notice") return null;
  if (activity.status === "running") return <RunningSpinner size={10} />;
  if (activity.status === "failed") return <span role="img" aria-label="Failed" className="h-1.5 w-1.5 shrink-0 rounded-full bg-danger" />;
  return <span role="img" aria-label="Done" className="h-1.5 w-1.5 shrink-0 rounded-full bg-success" />;
}

/**
 * The text block of a step's details: its output or reasoning, italic for reasoning. A screenshot's
 * text only describes the picture shown above it, so it has none.
 */
export function activity_text(activity: Activity): { text: string; italic: boolean } | null {
  if (activity.kind === "tool" && activity.tool === "screenshot") return null;
  if (typeof activity.text !== "string" || activity.text === "") return null;
  return { text: activity.text + (activity.truncated ? "\n… (truncated)" : ""), italic: activity.kind === "reasoning" };
}

function value_text(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

function Details({ activity, baseUrl }: { activity: Activity; baseUrl: string }) {
  const [image, setImage] = useState<string | null>(null);
  const args = activity.kind === "tool" ? Object.entries(object_of(activity.arguments, "a step's arguments")) : [];
  const text = activity_text(activity);
  const images = texts_of(activity.images, "a step's images");
  const items = activity.kind === "plan" ? objects_of(activity.items, "a plan's items") : [];
  const changes = objects_of(activity.changes, "a step's file changes");
  const command = text_of(activity.command, "a step's command");
  const error = text_of(activity.error, "a step's error");
  return (
    <div className="ml-5 flex flex-col gap-1.5 pt-1 pb-2 text-[12px]">
      {args.length > 0 && (
        <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-0.5">
          {args.map(([name, value]) => (
            <div key={name} className="contents">
              <dt className="text-muted-foreground">{name}</dt>
              <dd className="font-mono break-words [overflow-wrap:anywhere]">{value_text(value)}</dd>
            </div>
          ))}
        </dl>
      )}
      {activity.kind === "command" && command && <TextBlock text={`$ ${command}`} />}
      {images.length > 0 && (
        <div className="flex flex-wrap gap-2">
          {images.map((id) => (
            <AuthImage key={id} baseUrl={baseUrl} artifact={id} alt="Screenshot" className="max-h-[224px]" onOpen={() => setImage(id)} />
          ))}
        </div>
      )}
      {items.length > 0 && (
        <ul className="flex flex-col gap-0.5">
          {items.map((item, i) => (
            <li key={i} className="flex items-start gap-1.5">
              <span
                role="checkbox"
                aria-checked={!!item.completed}
                aria-label={text_of(item.text, "a plan item's text")}
                className={cn("mt-0.5 inline-flex h-3.5 w-3.5 shrink-0 items-center justify-center rounded-[3px] border", item.completed ? "border-success bg-success text-white" : "border-border")}
              >
                {!!item.completed && <Check size={10} aria-hidden />}
              </span>
              <span className={cn(!!item.completed && "text-muted-foreground line-through")}>{text_of(item.text, "a plan item's text")}</span>
            </li>
          ))}
        </ul>
      )}
      {changes.length > 0 && (
        <ul className="font-mono text-[11.5px]">
          {changes.map((change, i) => (
            <li key={i}>
              <span className="text-muted-foreground">{text_of(change.kind, "a file change's kind")}</span> {text_of(change.path, "a file change's path")}
            </li>
          ))}
        </ul>
      )}
      {text && <TextBlock text={text.text} italic={text.italic} />}
      {activity.kind === "command" && typeof activity.exitCode === "number" && (
        <span className={cn("w-fit rounded px-1.5 py-px font-mono text-[11px]", activity.exitCode === 0 ? "bg-success/15 text-success" : "bg-danger/15 text-danger")}>
          exit {activity.exitCode}
        </span>
      )}
      {error && <p className="text-danger">{error}</p>}
      <Dialog open={image !== null} onOpenChange={(open) => !open && setImage(null)} title="Screenshot" className="w-[min(1100px,92vw)]">
        {image && <AuthImage baseUrl={baseUrl} artifact={image} alt="Screenshot" className="mt-3 max-h-[78vh] w-full" />}
      </Dialog>
    </div>
  );
}

/** One step of the agent: a header that opens its details. */
export function ActivityRow({ activity, sessions, baseUrl }: { activity: Activity; sessions: readonly Session[]; baseUrl: string }) {
  const [open, setOpen] = useState(false);
  const Icon = activity_icon(activity);
  const side = [activity_label(activity), activity_duration(activity)].filter(Boolean).join(" · ");
  return (
    <div id={`act-${activity.id}`} data-activity={activity.id}>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="group flex w-full min-w-0 items-center gap-2 rounded-md px-1 py-[3px] text-left hover:bg-muted"
      >
        <span className="flex w-2.5 shrink-0 justify-center">
          <StatusMark activity={activity} />
        </span>
        <Icon size={13} aria-hidden className="shrink-0 text-muted-foreground" />
        <span
          className={cn(
            "min-w-0 flex-1 truncate",
            activity.kind === "notice" && "text-warning",
            activity.kind === "reasoning" && "italic text-muted-foreground",
          )}
        >
          {activity_title(activity, sessions)}
        </span>
        {side && <span className="shrink-0 text-[11px] text-muted-foreground">{side}</span>}
        <ChevronRight size={13} aria-hidden className={cn("shrink-0 text-muted-foreground transition-transform", open && "rotate-90")} />
      </button>
      {open && <Details activity={activity} baseUrl={baseUrl} />}
    </div>
  );
}
