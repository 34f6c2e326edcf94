import { useState } from "react";
import { PanelLeft, Plus, Search, Settings, SquarePen } from "lucide-react";
import { IconButton } from "../components/icon-button";
import { Logo } from "../components/logo";
import { useApp, useAppStore } from "../frame/context";
import { show_new_chat } from "../frame/navigation";
import { shortcut_label } from "../frame/shortcut";
import { ComputerBlock } from "./computer-block";
import { ConfirmDialog, type Confirmation } from "./confirm";
import { NeedsYouEntry } from "./needs-you-entry";

export const SIDEBAR_WIDTH = 272;

/** The left column: every paired computer with its conversations, and the ways to the rest. */
export function Sidebar() {
  const app = useAppStore();
  const machines = useApp((s) => s.machines);
  const selected = useApp((s) => s.activeMachineId);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  return (
    <aside aria-label="Sidebar" className="flex shrink-0 flex-col border-r border-border bg-sidebar" style={{ width: SIDEBAR_WIDTH }}>
      <div data-qel-drag-region className="flex h-12 shrink-0 items-center gap-1.5 px-3 select-none">
        <Logo size={18} />
        <span className="flex-1 text-[13px] font-semibold">Qel</span>
        <IconButton label="Hide sidebar" shortcut={shortcut_label("B")} size="icon-sm" icon={<PanelLeft size={15} />} onClick={() => app.set({ sidebarOpen: false })} />
        <IconButton
          label="New chat"
          shortcut={shortcut_label("N")}
          size="icon-sm"
          disabled={!selected}
          icon={<SquarePen size={15} />}
          onClick={() => selected && show_new_chat(app, selected)}
        />
      </div>
      <button
        type="button"
        onClick={() => app.set({ paletteOpen: true })}
        className="mx-2 mb-2 flex h-8 items-center gap-2 rounded-md border border-border bg-background/60 px-2 text-left text-[12px] text-muted-foreground hover:text-foreground"
      >
        <Search size={13} aria-hidden />
        <span className="flex-1">Search or ask an agent…</span>
        <kbd className="text-[10px]">{shortcut_label("K")}</kbd>
      </button>
      <NeedsYouEntry />
      <nav aria-label="Computers" className="flex min-h-0 flex-1 flex-col gap-0.5 overflow-y-auto px-2">
        <div className="flex items-center justify-between px-1.5 py-1">
          <h2 className="text-[11px] font-medium text-muted-foreground">Computers</h2>
          <IconButton label="Add a computer" size="icon-sm" icon={<Plus size={14} />} onClick={() => app.openAdd()} />
        </div>
        {machines.map((m) => (
          <ComputerBlock key={m.id} machine={m} confirm={setConfirmation} />
        ))}
      </nav>
      <button
        type="button"
        onClick={() => app.openSettings()}
        className="m-2 flex h-8 items-center gap-2 rounded-md px-2 text-left text-[13px] hover:bg-muted"
      >
        <Settings size={14} aria-hidden />
        <span className="flex-1">Settings</span>
        <kbd className="text-[10px] text-muted-foreground">{shortcut_label(",")}</kbd>
      </button>
      <ConfirmDialog confirmation={confirmation} onClose={() => setConfirmation(null)} />
    </aside>
  );
}
