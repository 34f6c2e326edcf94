import { Tabs } from "radix-ui";
import { AgentsTab } from "../agent-settings";
import { cn } from "../components/cn";
import { useApp, useAppStore } from "../frame/context";
import { DevicesAccessTab, ServiceTab } from "../local-daemon";
import { local_supported, useLocalStatus } from "../pairing/local";
import type { Machine } from "../stores/app-state";
import { ComputerIcon, StatusDot, useComputerStatus } from "./computer-icon";
import { ConnectionTab } from "./connection-tab";
import { GeneralTab } from "./general-tab";

export type ComputerTab = "general" | "agents" | "connection" | "service" | "devices";

const TAB_LABELS: Record<ComputerTab, string> = {
  general: "General",
  agents: "Agents",
  connection: "Connection",
  service: "Service",
  devices: "Devices & access",
};

/** The tabs a computer offers: this computer's own daemon is managed here only where that is supported. */
export function computer_tabs(machine: Machine, localSupported: boolean): ComputerTab[] {
  if (!machine.local) return ["general", "agents", "connection"];
  return localSupported ? ["general", "agents", "service", "devices"] : ["general", "agents"];
}

/** One paired computer's page in the settings. */
export function ComputerPage({ machine }: { machine: Machine }) {
  const app = useAppStore();
  const asked = useApp((s) => s.computerTab);
  const focus = useApp((s) => s.settingsFocus);
  const local = useLocalStatus();
  const tabs = computer_tabs(machine, !!machine.local && local_supported(local.data));
  const tab: ComputerTab = tabs.includes(asked as ComputerTab) ? (asked as ComputerTab) : "general";
  const status = useComputerStatus(machine);
  const show = (next: string) => app.set({ computerTab: next });
  return (
    <div className="flex flex-col gap-4">
      <header className="flex items-center gap-3">
        <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-muted">
          <ComputerIcon machine={machine} size={18} />
        </span>
        <div className="flex min-w-0 flex-col">
          <h2 className="truncate text-[15px] font-semibold">{machine.name}</h2>
          <span className="flex items-center gap-1.5 text-[12px] text-muted-foreground" data-testid="computer-status">
            <StatusDot dot={status.dot} />
            {machine.local ? "This computer · " : ""}
            {status.text}
          </span>
        </div>
      </header>
      <Tabs.Root value={tab} onValueChange={show} className="flex flex-col gap-4">
        <Tabs.List aria-label={`${machine.name} settings`} className="flex gap-1 border-b border-border">
          {tabs.map((t) => (
            <Tabs.Trigger
              key={t}
              value={t}
              className={cn(
                "-mb-px border-b-2 px-2.5 py-1.5 text-[13px]",
                t === tab ? "border-accent text-foreground" : "border-transparent text-muted-foreground hover:text-foreground",
              )}
            >
              {TAB_LABELS[t]}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
        <Tabs.Content value={tab} className="flex flex-col gap-5 focus:outline-none">
          {tab === "general" && <GeneralTab machine={machine} onTab={show} />}
          {tab === "agents" && <AgentsTab machine={machine} focus={focus} />}
          {tab === "connection" && <ConnectionTab machine={machine} onTab={show} />}
          {tab === "service" && <ServiceTab machine={machine} />}
          {tab === "devices" && <DevicesAccessTab machine={machine} />}
        </Tabs.Content>
      </Tabs.Root>
    </div>
  );
}

/** A computer in the settings navigation: icon, name and status dot. */
export function ComputerNavItem({ machine }: { machine: Machine }) {
  const status = useComputerStatus(machine);
  return (
    <>
      <ComputerIcon machine={machine} size={14} />
      <span className="min-w-0 flex-1 truncate">{machine.name}</span>
      <StatusDot dot={status.dot} />
      <span className="sr-only">{status.text}</span>
    </>
  );
}
