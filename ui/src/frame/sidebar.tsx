import { ComputerList } from "./computer-list";
import { NeedsYouEntry } from "./needs-you-entry";

/** The sidebar column; its computer and conversation lists fill it. */
export function Sidebar() {
  return (
    <aside
      aria-label="Sidebar"
      className="flex w-[260px] shrink-0 flex-col border-r border-border bg-sidebar backdrop-blur-xl"
    >
      <div data-qel-drag-region className="h-12 shrink-0" />
      <NeedsYouEntry />
      <ComputerList />
    </aside>
  );
}
