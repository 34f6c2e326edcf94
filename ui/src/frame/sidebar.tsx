import { Settings } from "lucide-react";
import { ComputerList } from "./computer-list";
import { useAppStore } from "./context";
import { shortcut_label } from "./shortcut";
import { NeedsYouEntry } from "./needs-you-entry";

/** The sidebar column; its computer and conversation lists fill it. */
export function Sidebar() {
  const app = useAppStore();
  return (
    <aside
      aria-label="Sidebar"
      className="flex w-[260px] shrink-0 flex-col border-r border-border bg-sidebar backdrop-blur-xl"
    >
      <div data-qel-drag-region className="h-12 shrink-0" />
      <NeedsYouEntry />
      <ComputerList />
      <button
        type="button"
        onClick={() => app.openSettings()}
        className="mx-2 mt-auto mb-2 flex h-8 items-center gap-2 rounded-md px-1.5 text-muted-foreground hover:bg-muted hover:text-foreground"
      >
        <Settings size={14} aria-hidden />
        Settings
        <kbd className="ml-auto text-[11px]">{shortcut_label(",")}</kbd>
      </button>
    </aside>
  );
}
