import { invoke, listen_channel, shell_present } from "../bridge/shell";
import { Store } from "../stores/store";
import { turnBusy } from "./turn-busy";
import { updater_loaded, type UpdatePhase } from "./update-phase";

export type { UpdatePhase };

/** What the shell's updater found; `rid` names it in the shell until it is released. */
export interface UpdateRecord {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface UpdateStateValue {
  phase: UpdatePhase;
  currentVersion: string;
  update: UpdateRecord | null;
  downloaded: number;
  total: number | null;
  error: string;
}

/** The shell's side of updating; a test passes its own. */
export interface UpdaterPort {
  in_shell(): boolean;
  version(): Promise<string>;
  configured(): Promise<boolean>;
  check(): Promise<UpdateRecord | null>;
  download_and_install(rid: number, onEvent: (event: DownloadEvent) => void): Promise<void>;
  release(rid: number): Promise<void>;
  restart(): Promise<void>;
}

export const shell_updater: UpdaterPort = {
  in_shell: shell_present,
  version: () => invoke<string>("plugin:app|version"),
  configured: () => invoke<boolean>("updater_configured"),
  check: () => invoke<UpdateRecord | null>("plugin:updater|check", { timeout: 15000 }),
  async download_and_install(rid, onEvent) {
    const channel = listen_channel<DownloadEvent>(onEvent);
    await invoke("plugin:updater|download_and_install", { onEvent: channel, rid, timeout: 120000 });
  },
  release: async (rid) => void (await invoke("plugin:resources|close", { rid })),
  restart: async () => void (await invoke("plugin:process|restart")),
};

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

export const RESTART_FAILED = "Update installed. Quit and reopen Qel to finish. ";

/** The program's own updates: the launch check, and downloading, installing and restarting. */
export class UpdateState extends Store<UpdateStateValue> {
  constructor(
    private readonly port: UpdaterPort = shell_updater,
    // A running or submitting turn holds updating back: the restart would cut it off.
    private readonly turn_busy: () => boolean = () => turnBusy.state,
  ) {
    super({ phase: "idle", currentVersion: "", update: null, downloaded: 0, total: null, error: "" });
  }

  private patch(partial: Partial<UpdateStateValue>): void {
    this.replace({ ...this.current, ...partial });
  }

  get in_shell(): boolean {
    return this.port.in_shell();
  }

  async check(): Promise<void> {
    const { phase, update } = this.current;
    if (!this.port.in_shell() || phase === "checking" || phase === "installing" || phase === "installed") return;
    this.patch({ phase: "checking", error: "", update: null });
    if (update) void this.port.release(update.rid).catch(() => {});
    try {
      const currentVersion = await this.port.version();
      this.patch({ currentVersion });
      if (!(await this.port.configured())) return this.patch({ phase: "disabled", update: null });
      const found = await this.port.check();
      this.patch(found ? { phase: "available", update: found } : { phase: "current" });
    } catch (error) {
      this.patch({ phase: "error", error: message_of(error) });
    }
  }

  async install(): Promise<void> {
    const { phase, update } = this.current;
    if (!update || phase !== "available" || this.turn_busy()) return;
    this.patch({ phase: "installing", downloaded: 0, total: null, error: "" });
    try {
      await this.port.download_and_install(update.rid, (event) => {
        if (event.event === "Started") this.patch({ total: event.data.contentLength ?? null });
        else if (event.event === "Progress") this.patch({ downloaded: this.current.downloaded + event.data.chunkLength });
      });
    } catch (error) {
      return this.patch({ phase: "error", error: message_of(error) });
    }
    this.patch({ phase: "installed" });
    try {
      await this.port.restart();
    } catch (error) {
      this.patch({ error: RESTART_FAILED + message_of(error) });
    }
  }
}

export const updates = new UpdateState();
updater_loaded(updates);
