// A page that shows the app's USB dialog for a computer paired with the simulated daemon. The
// native side is a stand-in installed as window.__QEL__ that lists scripted devices, records the
// share commands and emits "usb-share" events on demand.
import { createElement as h } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { parse_pairing_link } from "../../../../ui/src/pairing/link";
import { pair } from "../../../../ui/src/pairing/pair";
import { create_query_client } from "../../../../ui/src/daemon/query-client";
import { AppProvider } from "../../../../ui/src/frame/context";
import { TooltipProvider } from "../../../../ui/src/components/tooltip";
import { UsbDialog } from "../../../../ui/src/usb/usb-dialog";
import { UsbStore } from "../../../../ui/src/usb/usb-store";
import type { UsbShareEvent } from "../../../../ui/src/usb/native";
import { app, lines, log, use_app_tokens } from "./app";

interface Native {
  devices: unknown[];
  /** usb_devices fails with this text. */
  listError: string | null;
  /** usb_share fails with this text. */
  shareError: string | null;
  calls: { cmd: string; args: Record<string, unknown> }[];
}

use_app_tokens();
const native: Native = { devices: [], listError: null, shareError: null, calls: [] };
const callbacks = new Map<number, (event: unknown) => void>();
const listeners = new Map<number, number>();
let nextId = 1;
let store: UsbStore | null = null;

function install_shell(): void {
  (window as any).__QEL__ = {
    async invoke(cmd: string, args: Record<string, unknown>) {
      native.calls.push({ cmd, args });
      switch (cmd) {
        case "usb_devices":
          if (native.listError) throw native.listError;
          return native.devices;
        case "usb_share":
          if (native.shareError) throw native.shareError;
          return null;
        case "usb_stop":
          return null;
        case "plugin:event|listen": {
          const id = nextId++;
          listeners.set(id, args.handler as number);
          return id;
        }
        case "plugin:event|unlisten":
          listeners.delete(args.eventId as number);
          return null;
        default:
          throw `unknown command ${cmd}`;
      }
    },
    transformCallback(fn: (event: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
  };
}

const harness = {
  async pair(linkText: string, name = "Lab"): Promise<string> {
    const link = parse_pairing_link(linkText);
    const answer = await pair(link, "Qel page test");
    return app.completePairing({ ...answer, name, origin: link.origin });
  },
  /** Shows the dialog inside the stand-in shell (the browser preview is tested on the real page). */
  async show(): Promise<void> {
    install_shell();
    store = new UsbStore(undefined, log);
    await store.start();
    createRoot(document.getElementById("root")!).render(
      h(QueryClientProvider, { client: create_query_client() },
        h(AppProvider, { store: app, children: h(TooltipProvider, null, h(UsbDialog, { store })) })),
    );
    app.set({ usbOpen: true });
  },
  set_native(changes: Partial<Native>) {
    Object.assign(native, changes);
  },
  emit(payload: UsbShareEvent) {
    for (const handler of listeners.values()) callbacks.get(handler)?.({ event: "usb-share", id: 1, payload });
  },
  add_machine(name: string): string {
    const id = `other-${nextId++}`;
    app.set({ machines: [...app.state.machines, { id, name, addresses: [] }] });
    return id;
  },
  remove_machine(id: string) {
    app.set({ machines: app.state.machines.filter((m) => m.id !== id) });
  },
  /** A share of another computer, as if made from its own dialog. */
  async share_elsewhere(machineId: string, base: string, device: any) {
    await store!.share(machineId, "none", base, device);
  },
  state() {
    return {
      calls: native.calls.filter((c) => c.cmd.startsWith("usb_") && c.cmd !== "usb_devices"),
      listed: native.calls.filter((c) => c.cmd === "usb_devices").length,
      shares: store ? [...store.shares.values()] : [],
      lines: [...lines],
    };
  },
};

(window as unknown as { harness: typeof harness }).harness = harness;
