import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ChevronDown } from "lucide-react";
import { useEffect, useState, useSyncExternalStore } from "react";
import { log } from "../bridge/app-log";
import { Button } from "../components/button";
import { IconButton } from "../components/icon-button";
import { Spinner } from "../components/spinner";
import { toast } from "../components/toaster";
import { StatusDot } from "../computer-settings/computer-icon";
import { health_query_key } from "../daemon/health";
import { get_queue } from "../daemon/requests";
import { queue_query_key } from "../daemon/requests";
import { base_url } from "../pairing/addresses";
import { LOCAL_STATUS_KEY, local_service, useLocalStatus } from "../pairing/local";
import { Section } from "../settings/parts";
import type { Machine } from "../stores/app-state";
import { ask_permission, local_open_settings, local_permissions, local_reveal_qeld, message_of } from "./commands";
import {
  ADDED_BY_HAND,
  automatic_restart,
  permission_detail,
  permission_tone,
  restart_now_confirmation,
  type LocalPermission,
} from "./rules";
import { TwoStepButton } from "./two-step-button";

const PERMISSIONS_POLL_MS = 5000;
const QUEUE_POLL_MS = 3000;
export const PERMISSIONS_KEY = ["local-permissions"] as const;

/** The permissions the user pressed "Allow…" for; kept while the page lives. */
const asked = new Set<string>();
const watchers = new Set<() => void>();
let askedVersion = 0;
function set_asked(name: string, on: boolean): void {
  if (on === asked.has(name)) return;
  if (on) asked.add(name);
  else asked.delete(name);
  askedVersion++;
  for (const watch of watchers) watch();
}
function useAsked(): ReadonlySet<string> {
  useSyncExternalStore(
    (watch) => {
      watchers.add(watch);
      return () => watchers.delete(watch);
    },
    () => askedVersion,
  );
  return asked;
}

const count = (list: unknown) => (Array.isArray(list) ? list.length : 0);
const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/** The macOS permissions qeld has on this computer, with ways to grant the missing ones. */
export function LocalPermissionsSection({ machine }: { machine: Machine }) {
  const local = useLocalStatus();
  const running = local.data?.running === true;
  const list = useQuery({
    queryKey: PERMISSIONS_KEY,
    queryFn: local_permissions,
    enabled: running,
    retry: false,
    refetchInterval: PERMISSIONS_POLL_MS,
  });
  if (!running || !list.data || list.data.length === 0) return null;
  return <Permissions machine={machine} permissions={list.data} reread={() => void list.refetch()} />;
}

function Permissions({ machine, permissions, reread }: { machine: Machine; permissions: LocalPermission[]; reread: () => void }) {
  const queries = useQueryClient();
  const askedNow = useAsked();
  const baseUrl = base_url(machine);
  const waitingRestart = automatic_restart(permissions, askedNow);
  const queue = useQuery({
    queryKey: queue_query_key(baseUrl),
    queryFn: () => get_queue(baseUrl),
    enabled: baseUrl !== "",
    refetchInterval: waitingRestart ? QUEUE_POLL_MS : false,
  });
  const waiting = count(queue.data?.running) + count(queue.data?.queued);
  const [restarting, setRestarting] = useState(false);
  const needsAttention = permissions.some((p) => p.state === "missing" || p.state === "restart");
  const [open, setOpen] = useState(needsAttention);
  useEffect(() => {
    if (needsAttention) setOpen(true);
  }, [needsAttention]);

  const restart = async (label: string) => {
    setRestarting(true);
    try {
      await local_service("restart");
      toast.success(`qeld restarted to use ${label}`);
    } catch (e) {
      log(`restarting qeld failed: ${message_of(e)}`, "error");
    } finally {
      setRestarting(false);
      reread();
      void queries.invalidateQueries({ queryKey: LOCAL_STATUS_KEY });
      void queries.invalidateQueries({ queryKey: health_query_key(baseUrl) });
    }
  };
  const restart_for = (p: LocalPermission) => {
    set_asked(p.name, false);
    void restart(p.label ?? p.name);
  };

  // A permission granted on request takes effect on a restart, made as soon as no turn runs or waits.
  const queueKnown = queue.data !== undefined && !queue.isFetching;
  useEffect(() => {
    if (waitingRestart && queueKnown && waiting === 0 && !restarting) restart_for(waitingRestart);
  }); // eslint-disable-line react-hooks/exhaustive-deps

  const allow = async (p: LocalPermission) => {
    set_asked(p.name, true);
    let failed = false;
    try {
      await ask_permission(p.name);
    } catch {
      failed = true;
    }
    if (p.settings && (failed || ADDED_BY_HAND.includes(p.name))) {
      await local_open_settings(p.settings).catch((e) => log(`opening System Settings failed: ${message_of(e)}`, "error"));
    }
    reread();
  };

  const granted = permissions.filter((p) => p.state === "granted").length;
  const n = permissions.length;
  const summary = capitalised(granted === n ? `all ${n} allowed` : `${granted} of ${n} allowed`);
  return (
    <Section title="macOS permissions">
      <div className="flex min-h-11 items-center justify-between gap-3 px-3 py-2">
        <span className="inline-flex items-center gap-2">
          <StatusDot dot={permissions.some((p) => p.state === "missing") ? "warning" : "ok"} />
          {summary}
        </span>
        <IconButton
          label={open ? "Hide permissions" : "Show permissions"}
          size="icon-sm"
          aria-expanded={open}
          icon={<ChevronDown size={15} className={open ? "rotate-180" : ""} />}
          onClick={() => setOpen(!open)}
        />
      </div>
      {open &&
        permissions.map((p) => {
          const wasAsked = askedNow.has(p.name);
          return (
            <div key={p.name} data-permission={p.name} className="flex min-h-11 items-center justify-between gap-3 px-3 py-2">
              <div className="flex min-w-0 items-start gap-2">
                <StatusDot dot={permission_tone(p.state)} className="mt-1.5" />
                <div className="flex min-w-0 flex-col">
                  <span>
                    {p.label ?? p.name}
                    {p.required && <span className="ml-2 text-[12px] text-muted-foreground">Required</span>}
                  </span>
                  <span className="text-[12px] text-muted-foreground">
                    {permission_detail(p, { asked: wasAsked, restarting, waiting })}
                    {p.state === "missing" && wasAsked && ADDED_BY_HAND.includes(p.name) && (
                      <>
                        {" "}
                        <Button
                          variant="link"
                          size="sm"
                          className="h-auto text-[12px]"
                          onClick={() => void local_reveal_qeld().catch((e) => log(`showing qeld failed: ${message_of(e)}`, "error"))}
                        >
                          Show qeld in Finder
                        </Button>
                      </>
                    )}
                  </span>
                </div>
              </div>
              {p.state === "missing" && (
                <Button size="sm" variant="secondary" onClick={() => void allow(p)}>
                  Allow…
                </Button>
              )}
              {p.state === "restart" && (
                <TwoStepButton size="sm" variant="secondary" disabled={restarting} confirmation={restart_now_confirmation(waiting)} onAct={() => restart_for(p)}>
                  {restarting && <Spinner />} Restart now
                </TwoStepButton>
              )}
            </div>
          );
        })}
    </Section>
  );
}
