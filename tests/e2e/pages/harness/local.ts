// A page that shows the views of this computer's own daemon, which this Linux build never offers
// (its native side reports no local daemon support). A stand-in native side installed as
// window.__QEL__ reports a supported daemon in whatever state a test sets, records every local
// command, and forwards the local control requests to the simulated daemon, which stands in for the
// daemon's local control interface.
import { createElement as h, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { parse_pairing_link } from "../../../../ui/src/pairing/link";
import { pair } from "../../../../ui/src/pairing/pair";
import { create_query_client } from "../../../../ui/src/daemon/query-client";
import { AppProvider } from "../../../../ui/src/frame/context";
import { TooltipProvider } from "../../../../ui/src/components/tooltip";
import { Toaster } from "../../../../ui/src/components/toaster";
import { DevicesAccessTab, LocalPermissionsSection, LocalSetupCard, ServiceTab } from "../../../../ui/src/local-daemon";
import { GeneralTab } from "../../../../ui/src/computer-settings/general-tab";
import type { Machine } from "../../../../ui/src/stores/app-state";
import { app, lines, use_app_tokens } from "./app";

interface Native {
  status: { supported: boolean; running: boolean; binary: string | null; configured: boolean; home: string };
  /** Commands that fail, with their error text. */
  failures: Record<string, string>;
  /** While set, local_install waits after its first progress step until `release_install`. */
  holdInstall: boolean;
  latest: string;
  logs: string;
  calls: { cmd: string; args: Record<string, unknown> }[];
}

use_app_tokens();
const native: Native = {
  status: { supported: true, running: true, binary: "/home/ann/.local/bin/qeld", configured: true, home: "/home/ann" },
  failures: {},
  holdInstall: false,
  latest: "9.9.9",
  logs: "",
  calls: [],
};
let sim = "";
let simToken = "";
let releaseInstall: () => void = () => {};
const callbacks = new Map<number, (event: unknown) => void>();
const listeners = new Map<number, { event: string; handler: number }>();
let nextId = 1;

const control = async (path: string, method = "POST", body?: unknown) =>
  (await fetch(`${sim}/__sim/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) })).json();

function emit(event: string, payload: unknown): void {
  for (const l of listeners.values()) if (l.event === event) callbacks.get(l.handler)?.({ event, id: 1, payload });
}

/** A request to the daemon's local control interface, answered by the simulated daemon. */
async function local_control(method: string, path: string): Promise<unknown> {
  const res = await fetch(sim + path, { method, headers: { Authorization: `Bearer ${simToken}` } });
  const body = await res.json().catch(() => ({}));
  if (!res.ok) throw (body as { error?: string }).error ?? `HTTP ${res.status}`;
  return body;
}

async function status(): Promise<unknown> {
  const health = native.status.running
    ? await (await fetch(`${sim}/health`, { headers: { Authorization: `Bearer ${simToken}` } })).json()
    : null;
  return { ...native.status, health };
}

async function invitation() {
  const { link } = await control("link");
  return { url: link, expiresAt: new Date(Date.now() + 10 * 60_000).toISOString() };
}

async function run(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  if (native.failures[cmd]) throw native.failures[cmd];
  const s = native.status;
  switch (cmd) {
    case "local_status":
      return status();
    case "local_control":
      return local_control(String(args.method), String(args.path));
    case "local_link":
    case "local_invite":
      return invitation();
    case "local_install":
      emit("local-install", "Downloading qeld");
      if (native.holdInstall) await new Promise<void>((resolve) => (releaseInstall = resolve));
      emit("local-install", "Checking the download");
      s.binary = `${s.home}/.local/bin/qeld`;
      return "1.2.3";
    case "local_setup":
      Object.assign(s, { configured: true, running: true });
      return "started";
    case "local_service":
      if (args.action === "stop") s.running = false;
      if (args.action === "start") s.running = true;
      if (args.action === "restart") await control("local", "PUT", { restarted: true });
      if (args.action === "uninstall") Object.assign(s, { running: false, binary: null });
      return "";
    case "local_logs":
      return native.logs;
    case "local_latest":
      return native.latest;
    case "local_open_settings":
    case "local_reveal_qeld":
      return null;
    case "plugin:event|listen": {
      const id = nextId++;
      listeners.set(id, { event: String(args.event), handler: args.handler as number });
      return id;
    }
    case "plugin:event|unlisten":
      listeners.delete(args.eventId as number);
      return null;
    default:
      throw `unknown command ${cmd}`;
  }
}

(window as any).__QEL__ = {
  async invoke(cmd: string, args: Record<string, unknown>) {
    native.calls.push({ cmd, args });
    return run(cmd, args);
  },
  transformCallback(fn: (event: unknown) => void) {
    const id = nextId++;
    callbacks.set(id, fn);
    return id;
  },
};

let root: Root | null = null;
let shown = 0;
const queries = create_query_client();

/** The computer page's General tab, which summarises the other tabs. */
const General = ({ machine }: { machine: Machine }) => h(GeneralTab, { machine, onTab: () => {} });

const VIEWS = { service: ServiceTab, devices: DevicesAccessTab, permissions: LocalPermissionsSection, general: General } as const;

function Page({ view }: { view: keyof typeof VIEWS | "setup" }) {
  const [done, setDone] = useState<string | null>(null);
  const machine = app.state.machines.find((m) => m.local);
  if (view === "setup") {
    return done
      ? h("p", { "data-testid": "setup-done" }, `paired ${done}`)
      : h(LocalSetupCard, { onDone: setDone, onCancel: () => setDone("cancelled") });
  }
  return machine ? h(VIEWS[view], { machine }) : null;
}

const harness = {
  /** Pairs the simulated daemon as this computer's own, as the app does once it runs here. */
  async pair_local(linkText: string, token: string): Promise<string> {
    const link = parse_pairing_link(linkText);
    sim = link.origin;
    simToken = token;
    const answer = await pair(link, "Qel page test");
    const id = await app.completePairing({ ...answer, name: "This computer", origin: link.origin });
    app.setLocal(id);
    return id;
  },
  /** The app's own style sheet, so the views look as they do in the window. */
  async style(dark = false) {
    const index = await (await fetch("/index.html")).text();
    const href = /href="(\/assets\/[^"]+\.css)"/.exec(index)?.[1];
    if (href) {
      const link = Object.assign(document.createElement("link"), { rel: "stylesheet", href });
      await new Promise((resolve) => {
        link.onload = link.onerror = resolve;
        document.head.append(link);
      });
    }
    document.documentElement.classList.toggle("dark", dark);
  },
  show(view: keyof typeof VIEWS | "setup") {
    root ??= createRoot(document.getElementById("root")!);
    root.render(
      h(QueryClientProvider, { client: queries },
        h(AppProvider, { store: app, children: h(TooltipProvider, null, h("div", { className: "p-6 max-w-[620px]" }, h(Page, { view, key: `${view}-${shown++}` })), h(Toaster, { dark: false })) })),
    );
  },
  set_native(changes: Partial<Native>) {
    Object.assign(native, changes);
  },
  set_status(changes: Partial<Native["status"]>) {
    Object.assign(native.status, changes);
  },
  release_install() {
    releaseInstall();
  },
  /** The daemon's queue has changed: read again, as the app does on the daemon's queue events. */
  queue_changed() {
    void queries.invalidateQueries({ queryKey: ["queue"] });
  },
  state() {
    return { calls: native.calls.filter((c) => !c.cmd.startsWith("plugin:") && c.cmd !== "local_status"), lines: [...lines], machines: app.state.machines };
  },
};

(window as unknown as { harness: typeof harness }).harness = harness;
