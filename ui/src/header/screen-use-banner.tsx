import { useEffect, useState } from "react";
import { MonitorSmartphone } from "lucide-react";
import { log } from "../bridge/app-log";
import { Tooltip } from "../components/tooltip";
import { useConversation, useConversationStore } from "../conversations/context";
import { stream_options } from "../daemon/client";
import { EventStream } from "../daemon/event-stream";
import { has_feature, useHealth } from "../daemon/health";
import { apply_screen_use, read_screen_use, screen_use_texts, screen_uses_from_health, type ScreenUse } from "../events/screen-use";
import { useApp, useAppStore } from "../frame/context";
import { base_url, needs_pairing } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";

/** The active uses of this computer's screen: Health's list, kept current by "screenUse" events. */
function useScreenUses(machine: Machine | undefined): ScreenUse[] {
  const health = useHealth(machine);
  const url = machine ? base_url(machine) : "";
  const on = !!machine && url !== "" && !needs_pairing(machine) && has_feature(health.data, "screenUse");
  const [uses, setUses] = useState(() => new Map<string, ScreenUse>());
  useEffect(() => setUses(screen_uses_from_health(health.data?.screenUse)), [health.data]);
  useEffect(() => {
    if (!on) return;
    const stream = new EventStream(`${url}/events`, { ...stream_options(url), resumeParam: "after" });
    stream.addEventListener("screenUse", (event) => {
      let use: ScreenUse | null;
      try {
        use = read_screen_use(JSON.parse(event.data));
      } catch (error) {
        log(`screenUse decode failed: ${error instanceof Error ? error.message : String(error)}`, "error");
        return;
      }
      if (use) setUses((current) => apply_screen_use(current, use));
    });
    return () => stream.close();
  }, [on, url]);
  return on ? [...uses.values()] : [];
}

/** Tells that an agent or another device is using this computer's screen; a click leads there. */
export function ScreenUseBanner() {
  const app = useAppStore();
  const store = useConversationStore();
  const local = useApp((s) => s.machines.find((m) => m.local));
  const localSelected = useApp((s) => !!local && s.activeMachineId === local.id);
  const sessions = useConversation((c) => (local && c.machineId === local.id ? c.sessions : null));
  const uses = useScreenUses(local);
  if (!local || uses.length === 0) return null;
  const title = (id: string) => (localSelected ? sessions?.find((s) => s.id === id)?.title : undefined);
  const { text, tooltip } = screen_use_texts(uses, title);
  const agentSession = uses.find((u) => u.source === "agent")?.sessionId;
  const go = () => {
    app.set({ view: "chat" });
    if (localSelected) {
      if (agentSession) void store.open(agentSession);
      return;
    }
    if (agentSession) app.rememberSession(local.id, agentSession);
    app.selectMachine(local.id);
  };
  return (
    <Tooltip content={tooltip}>
      <button
        type="button"
        role="status"
        aria-live="polite"
        onClick={go}
        className="inline-flex h-7 shrink-0 items-center gap-1.5 rounded-full border border-mint bg-mint/40 px-2.5 text-[12px] font-medium text-ink dark:text-mint"
      >
        <MonitorSmartphone size={13} aria-hidden className="animate-pulse" />
        {text}
      </button>
    </Tooltip>
  );
}
