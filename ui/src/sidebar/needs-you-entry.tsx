import { NeedsYouGlyph } from "../badges/badges";
import { cn } from "../components/cn";
import { useWaitingList } from "../events/waiting";
import { useApp, useAppStore } from "../frame/context";

/** The sidebar's way to the Needs you view, with the number of conversations waiting. */
export function NeedsYouEntry() {
  const app = useAppStore();
  const current = useApp((s) => s.view === "needs");
  const count = useWaitingList().length;
  return (
    <button
      type="button"
      data-needs-you-entry=""
      aria-current={current ? "page" : undefined}
      onClick={() => app.set({ view: "needs" })}
      className={cn(
        "mx-2 mb-2 flex h-8 items-center gap-2 rounded-md px-2 text-left text-[13px] hover:bg-muted",
        current && "bg-accent-soft font-medium",
      )}
    >
      <span className={cn("inline-flex w-4 justify-center", count === 0 && "opacity-40")}>
        <NeedsYouGlyph />
      </span>
      <span className="flex-1">Needs you</span>
      {count > 0 && <span className="rounded-full bg-warning px-1.5 text-[11px] font-semibold text-white">{count}</span>}
    </button>
  );
}
