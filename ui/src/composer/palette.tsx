import { Dialog as D } from "radix-ui";
import { Search } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { AgentBadge, NeedsYouGlyph, TurnStatusGlyph } from "../badges/badges";
import { useHealth, type Health } from "../daemon/health";
import { useApp, useAppStore } from "../frame/context";
import { show_conversation, show_new_chat } from "../frame/navigation";
import { needs_pairing } from "../pairing/addresses";
import { ComputerIcon } from "../computer-settings/computer-icon";
import { useSessionSources } from "../events/waiting";
import { liveView, useLiveState } from "../live/live-view";
import { agent_label } from "../badges/agents";
import type { AppStore } from "../stores/app-store";
import { default_runner } from "./choices";
import { entry_matches, wrap, type PaletteEntry } from "./palette-match";
import { start_chat_with } from "./start-chat";
import { ViewBoundary } from "../components/view-boundary";
import { useDialogFocusReturn } from "../components/dialog-focus";
import { shortcut_label } from "../frame/shortcut";


interface Entry extends PaletteEntry {
  label: ReactNode;
  run: () => void;
}

function palette_runners(health: Health | null | undefined) {
  return (health?.runners ?? []).filter((r) => r.available);
}

/** Keyboard search over conversations and commands, from which an agent can also be asked. */
export function CommandPalette({ onWake }: { onWake: () => void }) {
  const app = useAppStore();
  const open = useApp((s) => s.paletteOpen);
  const returnFocus = useDialogFocusReturn(open);
  return (
    <D.Root open={open} onOpenChange={(next) => app.set({ paletteOpen: next })}>
      <D.Portal>
        <D.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <D.Content
          aria-describedby={undefined}
          onCloseAutoFocus={returnFocus}
          className="fixed top-[14vh] left-1/2 z-50 w-[600px] max-w-[92vw] -translate-x-1/2 overflow-hidden rounded-xl border border-border bg-popover text-foreground shadow-2xl focus:outline-none"
        >
          <D.Title className="sr-only">Search or ask an agent</D.Title>
          {open && (
            // A conversation of any computer is listed here: one the palette cannot draw costs the palette, not the window.
            <ViewBoundary what="the search" resetKey={open}>
              <PaletteBody app={app} onWake={onWake} />
            </ViewBoundary>
          )}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}

function PaletteBody({ app, onWake }: { app: AppStore; onWake: () => void }) {
  const machines = useApp((s) => s.machines);
  const selectedId = useApp((s) => s.activeMachineId);
  const sidebarOpen = useApp((s) => s.sidebarOpen);
  const previewOpen = useApp((s) => s.previewOpen);
  // Every usable computer's conversations: the selected one's from its store, the others' lists.
  const sources = useSessionSources();
  const live = useLiveState().status;
  const [query, setQuery] = useState("");
  const [machineChoice, setMachineChoice] = useState<string | null>(null);
  const [runnerChoice, setRunnerChoice] = useState<string | null>(null);
  const [active, setActive] = useState(0);
  const list = useRef<HTMLDivElement>(null);

  const usable = machines.filter((m) => !needs_pairing(m));
  const machine =
    usable.find((m) => m.id === machineChoice) ?? usable.find((m) => m.id === selectedId) ?? usable[0] ?? null;
  const health = useHealth(machine ?? undefined).data;
  const runners = palette_runners(health);
  const runner =
    runners.find((r) => r.name === runnerChoice) ??
    (default_runner(health)?.available ? default_runner(health) : null) ??
    runners[0] ??
    null;
  const label = runner ? agent_label(runner.name) : "the agent";

  const close = () => app.set({ paletteOpen: false });
  const selected = usable.find((m) => m.id === selectedId) ?? null;

  const entries = useMemo(() => {
    const out: Entry[] = [];
    const trimmed = query.trim();
    if (trimmed && machine) {
      out.push({
        value: "ask",
        group: "ask",
        label: (
          <span className="truncate">
            Ask {label}: <span className="text-muted-foreground">{trimmed}</span>
          </span>
        ),
        run: () => start_chat_with(app, machine.id, trimmed, runner?.name ?? ""),
      });
    }
    for (const source of sources) {
      const computer = usable.find((m) => m.id === source.machineId);
      if (!computer) continue;
      for (const s of source.sessions) {
        const active_turn = s.status === "queued" || s.status === "running";
        out.push({
          value: `${source.machineId}/${s.id}`,
          keywords: [s.title ?? "", s.handle ? `@${s.handle}` : "", computer.name].join(" "),
          group: "Conversations",
          label: (
            <>
              <AgentBadge runner={s.runner} size="small" />
              <span className="min-w-0 flex-1 truncate">{s.title || "Untitled"}</span>
              {s.waiting ? <NeedsYouGlyph /> : active_turn ? <TurnStatusGlyph status={s.status} /> : null}
              <span className="shrink-0 text-[11px] text-muted-foreground">{computer.name}</span>
            </>
          ),
          run: () => show_conversation(app, source.machineId, s.id),
        });
      }
    }
    const command = (value: string, run: () => void, keywords?: string) =>
      out.push({ value, keywords, group: "Commands", label: <span className="truncate">{value}</span>, run });
    if (selected) command("New chat", () => show_new_chat(app, selected.id));
    for (const m of usable) if (m.id !== selected?.id) command(`New chat on ${m.name}`, () => show_new_chat(app, m.id));
    if (selected && !selected.local) {
      command("Wake the screen", onWake);
      if (live === "connecting" || live === "connected") command("Put the screen to sleep", () => liveView.disconnect());
      command("Files", () => app.set({ filesOpen: true }));
      command("Share a USB device", () => app.set({ usbOpen: true }));
    }
    command(sidebarOpen ? "Hide sidebar" : "Show sidebar", () => app.set({ sidebarOpen: !sidebarOpen }));
    command(previewOpen ? "Hide side panel" : "Show side panel", () => app.togglePreview());
    command("Needs you", () => app.set({ view: "needs" }), "needs you waiting questions approvals");
    command("Light theme", () => app.set({ theme: "light" }));
    command("Dark theme", () => app.set({ theme: "dark" }));
    command("Add a computer", () => app.openAdd());
    command("Settings", () => app.openSettings());
    return out.filter((e) => entry_matches(e, query));
  }, [query, machine, label, runner, sources, usable, selected, sidebarOpen, previewOpen, live, app, onWake]);

  useEffect(() => setActive(0), [query]);
  useEffect(() => {
    list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [active]);

  function run(entry: Entry | undefined) {
    if (!entry) return;
    close();
    entry.run();
  }

  function on_key(event: KeyboardEvent<HTMLInputElement>) {
    if (event.nativeEvent.isComposing) return;
    const digit = /^Digit([1-9])$/.exec(event.code);
    if (digit && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      event.stopPropagation();
      const target = usable[Number(digit[1]) - 1];
      if (target) {
        setMachineChoice(target.id);
        setRunnerChoice(null);
      }
      return;
    }
    if (event.key === "Tab") {
      event.preventDefault();
      if (runners.length > 1) {
        const at = Math.max(0, runners.findIndex((r) => r.name === runner?.name));
        setRunnerChoice(runners[wrap(at + (event.shiftKey ? -1 : 1), runners.length)].name);
      }
      return;
    }
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setActive((i) => wrap(i + (event.key === "ArrowDown" ? 1 : -1), entries.length));
      return;
    }
    if (event.key === "Enter") {
      event.preventDefault();
      run(entries[active]);
    }
  }

  let previous: string | null = null;
  return (
    <div>
      <div className="flex items-center gap-2.5 border-b border-border px-4">
        <Search size={16} className="shrink-0 text-muted-foreground" aria-hidden />
        <input
          autoFocus
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={on_key}
          placeholder="Search or ask an agent…"
          aria-label="Search or ask an agent"
          className="h-12 min-w-0 flex-1 bg-transparent text-[15px] outline-none placeholder:text-muted-foreground"
          style={{ outline: "none" }}
        />
      </div>
      {machine && (
        <div className="flex items-center gap-1.5 border-b border-border px-4 py-2 text-[12px] text-muted-foreground">
          <span>Ask</span>
          <AgentBadge runner={runner?.name} size="small" />
          <span className="font-medium text-foreground">{label}</span>
          <span>on</span>
          <ComputerIcon machine={machine} size={13} />
          <span className="font-medium text-foreground">{machine.name}</span>
          <span className="flex-1" />
          {runners.length > 1 && (
            <span>
              <kbd className="rounded border border-border px-1 text-[10px]">Tab</kbd> agent
            </span>
          )}
          {usable.length > 1 && (
            <span className="ml-2">
              <kbd className="rounded border border-border px-1 text-[10px]">
                {shortcut_label(`1–${Math.min(usable.length, 9)}`)}
              </kbd>{" "}
              computer
            </span>
          )}
        </div>
      )}
      <div ref={list} role="listbox" aria-label="Results" className="max-h-[52vh] overflow-y-auto p-1.5">
        {entries.length === 0 && <p className="px-3 py-6 text-center text-[13px] text-muted-foreground">No results</p>}
        {entries.map((entry, i) => {
          const heading = entry.group !== "ask" && entry.group !== previous ? entry.group : null;
          previous = entry.group;
          return (
            <div key={entry.value}>
              {heading && <div className="px-2.5 pt-2 pb-1 text-[11px] font-medium text-muted-foreground">{heading}</div>}
              <div
                role="option"
                data-index={i}
                aria-selected={i === active}
                onMouseMove={() => setActive(i)}
                onClick={() => run(entry)}
                // The highlighted row is outlined in the accent: a tint alone barely differs from the
                // palette in the dark theme, and a fill dark enough to show would bury the muted text.
                className={`flex h-9 items-center gap-2.5 rounded-lg px-2.5 text-[13px] ${i === active ? "bg-accent-soft ring-1 ring-accent ring-inset" : ""}`}
              >
                {entry.label}
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}
