import { useQuery, type QueryClient } from "@tanstack/react-query";
import { log } from "../bridge/app-log";
import { local_status, type LocalStatus } from "../bridge/preview";
import { invoke, listen, shell_present } from "../bridge/shell";
import { toast } from "../components/toaster";
import type { AppStore } from "../stores/app-store";

// This computer's own daemon. Every call here is made only inside the desktop app; on a system
// where the native side reports no support, the views that would call them never show.

export const LOCAL_STATUS_KEY = ["local-status"] as const;

const local_status_query = {
  queryKey: LOCAL_STATUS_KEY,
  queryFn: local_status,
  staleTime: 5000,
  retry: false,
} as const;

/** This computer's daemon status, shared by every view that asks; absent in the browser preview. */
export function useLocalStatus() {
  return useQuery(local_status_query);
}

/** True when a daemon on this computer can be managed here. */
export function local_supported(status: LocalStatus | null | undefined): boolean {
  return status?.supported === true;
}

const first_line = (text: unknown) => String(text ?? "").split("\n")[0];

/** Installs qeld, passing each step it reports to `onStep` while it runs. */
export async function local_install(onStep: (step: string) => void): Promise<string> {
  const unlisten = await listen<string>("local-install", (event) => onStep(String(event.payload)));
  try {
    const result = await invoke<string>("local_install");
    log(`installed qeld ${result}`);
    return result;
  } finally {
    await unlisten().catch(() => {});
  }
}

export async function local_setup(workdir: string): Promise<string> {
  const result = await invoke<string>("local_setup", { workdir });
  log(`local qeld started: ${first_line(result)}`);
  return result;
}

export async function local_service(action: string, login = false): Promise<string> {
  const result = await invoke<string>("local_service", { action, login });
  log(`local qeld ${action}: ${first_line(result) || "done"}`);
  return result;
}

export const local_logs = (lines = 300) => invoke<string>("local_logs", { lines });
export const local_latest = () => invoke<unknown>("local_latest");
export const local_control = (method: string, path: string) => invoke<unknown>("local_control", { method, path });

// The pairing with this computer's daemon under way, per store: the automatic connection at start
// and the user's "Start with this computer" may ask at the same time, and the daemon should list
// this app once.
const local_pairings = new WeakMap<AppStore, Promise<string>>();

/** Pairs with the daemon of this computer, or joins the pairing already under way; gives the computer's id. */
export async function pair_local(app: AppStore, select = true): Promise<string> {
  let pairing = local_pairings.get(app);
  if (!pairing) {
    pairing = pair_local_once(app).finally(() => local_pairings.delete(app));
    local_pairings.set(app, pairing);
  }
  const id = await pairing;
  if (select) app.selectMachine(id);
  return id;
}

async function pair_local_once(app: AppStore): Promise<string> {
  const invite = await invoke<{ url: string }>("local_invite");
  // Pairing's code loads when a pairing happens, not with the window.
  const [{ parse_pairing_link, LOCAL_DEVICE_NAME }, { pair }] = await Promise.all([import("./link"), import("./pair")]);
  const link = parse_pairing_link(invite.url);
  const answer = await pair(link, LOCAL_DEVICE_NAME);
  const existing = app.state.machines.find((m) => m.local && m.serverId === answer.serverId);
  const id = await app.completePairing({ ...answer, id: existing?.id, name: "This computer", origin: link.origin });
  app.setLocal(id);
  log("paired with this computer's qeld");
  return id;
}

/** Pairs with a daemon running on this computer when none is paired yet. Failures are only logged. */
export async function local_auto_connect(app: AppStore, queries: QueryClient): Promise<void> {
  if (!shell_present()) return;
  try {
    if (app.state.machines.some((m) => m.local)) return;
    const status = await queries.fetchQuery(local_status_query);
    if (!status?.running || app.state.machines.some((m) => m.local)) return;
    const hadSelection = app.state.activeMachineId !== null;
    await pair_local(app, !hadSelection);
    if (hadSelection) toast.success("Connected to qeld on this computer");
  } catch (error) {
    log(`connecting to this computer failed: ${error instanceof Error ? error.message : String(error)}`, "error");
  }
}
