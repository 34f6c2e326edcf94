import { useQuery } from "@tanstack/react-query";
import { AlertTriangle, Check, Copy, RefreshCw, X } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { usb_available } from "../bridge/preview";
import { is_mac } from "../bridge/shell";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { Dialog } from "../components/dialog";
import { IconButton } from "../components/icon-button";
import { Spinner } from "../components/spinner";
import { Tooltip } from "../components/tooltip";
import { useApp, useAppStore } from "../frame/context";
import { has_feature, useHealth } from "../daemon/health";
import { base_url, route_address } from "../pairing/addresses";
import type { Machine } from "../stores/app-state";
import { useStore } from "../stores/store";
import { native_usb, type UsbNative } from "./native";
import {
  device_label,
  is_active,
  share_blocker,
  share_status_line,
  shown_reason,
  split_importer_detail,
  type UsbDeviceEntry,
  type UsbImporter,
  type UsbShare,
} from "./texts";
import { active_shares, get_usb_importer, UsbBusyError, usbStore, type UsbStore } from "./usb-store";
import { useCopied } from "../components/use-copied";

export const DEVICE_POLL_MS = 2_000;
const COPIED_MS = 1_500;

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));
const by_name = (a: UsbDeviceEntry, b: UsbDeviceEntry) => a.name.localeCompare(b.name);

export interface UsbDialogProps {
  store?: UsbStore;
  native?: UsbNative;
}

/** The USB dialog of the selected computer, while `usbOpen`; never for this computer's own daemon. */
export function UsbDialog({ store = usbStore, native = native_usb }: UsbDialogProps) {
  const app = useAppStore();
  const open = useApp((s) => s.usbOpen);
  const machine = useApp((s) => s.machines.find((m) => m.id === s.activeMachineId));
  if (!machine || machine.local) return null;
  return (
    <Dialog
      open={open}
      onOpenChange={(next) => app.set({ usbOpen: next })}
      title="USB devices"
      className="w-[580px]!"
      description={`Share a device plugged into this computer with ${machine.name}. Its tools and drivers then use it as if it were plugged in there.`}
    >
      {open && <UsbDialogBody machine={machine} store={store} native={native} />}
    </Dialog>
  );
}

const update_text = (name: string) => `Update qeld on ${name} to share USB devices with it.`;

function UsbDialogBody({ machine, store, native }: { machine: Machine; store: UsbStore; native: UsbNative }) {
  const inShell = usb_available();
  const name = machine.name;
  const health = useHealth(machine).data;
  const feature = has_feature(health, "usbRedirection");
  const base = base_url(machine);
  const shares = useStore(store, (s) => s);
  const machines = useApp((s) => s.machines);
  const activeCount = active_shares(shares).length;
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState<string | null>(null);

  const importer = useQuery({
    queryKey: ["usb", base],
    queryFn: ({ signal }) => get_usb_importer(base, signal),
    enabled: base !== "" && feature,
    retry: false,
  });
  const devices = useQuery({
    queryKey: ["usb-devices"],
    queryFn: () => native.devices(),
    enabled: inShell,
    refetchInterval: DEVICE_POLL_MS,
    retry: false,
  });
  // A share that starts or ends changes which devices are shared: read the list again at once.
  const { refetch } = devices;
  const seenCount = useRef(activeCount);
  useEffect(() => {
    if (seenCount.current === activeCount) return;
    seenCount.current = activeCount;
    if (inShell) void refetch();
  }, [activeCount, inShell, refetch]);

  const mine = [...shares.values()].filter((s) => s.machineId === machine.id);
  const sharedWith = (device: UsbDeviceEntry): string | null => {
    const share = active_shares(shares).find((s) => s.busId === device.busId);
    if (!share) return null;
    if (share.machineId === machine.id) return "Shared";
    const other = machines.find((m) => m.id === share.machineId);
    return `Shared with ${other?.name ?? "another computer"}`;
  };

  const share = async (device: UsbDeviceEntry) => {
    const address = route_address(machine);
    if (!address) return;
    setError(null);
    setStarting(device.busId);
    try {
      await store.share(machine.id, address.id, base, device);
    } catch (e) {
      setError(message_of(e));
    } finally {
      setStarting(null);
    }
  };

  const list = devices.data ?? [];
  const held = list.filter((d) => d.unavailable).sort(by_name);
  const shareable = list.filter((d) => !d.unavailable).sort(by_name);

  return (
    <div className="mt-4 flex flex-col gap-4">
      {!inShell && <p className="text-muted-foreground">Sharing USB devices needs the Qel desktop app.</p>}
      {inShell && !feature && <p className="text-muted-foreground">{update_text(name)}</p>}
      {feature && <ImporterNotice name={name} importer={importer.data} error={importer.error} />}

      {mine.length > 0 && (
        <section className="flex flex-col gap-2" aria-label="Shared now">
          <h3 className="font-medium">Shared now</h3>
          <ul className="flex flex-col divide-y divide-border rounded-lg border border-border">
            {mine.map((s) => (
              <ShareRow key={s.sessionId} share={s} store={store} />
            ))}
          </ul>
        </section>
      )}

      {inShell && (
        <section className="flex flex-col gap-2" aria-label="On this computer">
          <div className="flex items-center justify-between">
            <h3 className="font-medium">On this computer</h3>
            <IconButton
              label="Refresh devices"
              size="icon-sm"
              icon={<RefreshCw size={14} className={cn(devices.isFetching && "animate-spin")} />}
              onClick={() => void refetch()}
            />
          </div>
          <ul className="flex flex-col divide-y divide-border rounded-lg border border-border" aria-label="Devices">
            {devices.isPending && <Note>Looking for USB devices…</Note>}
            {devices.isError && <Note danger>{message_of(devices.error)}</Note>}
            {devices.isSuccess && list.length === 0 && <Note>No USB devices are plugged into this computer.</Note>}
            {shareable.map((device) => {
              const status = sharedWith(device) ?? (device.shared ? "Shared" : null);
              // Without the feature the daemon has no sessions to start: nothing can be shared with it.
              const blocker = share_blocker(device, importer.data) || (feature ? "" : update_text(name));
              return (
                <li key={device.busId} className="flex items-center gap-3 px-3 py-2" data-bus-id={device.busId}>
                  <div className="min-w-0 flex-1">
                    <div className="truncate font-medium">{device.name}</div>
                    <div className="truncate text-[12px] text-muted-foreground">{device_label(device)}</div>
                  </div>
                  {status ? (
                    <span className="text-[12px] text-muted-foreground">{status}</span>
                  ) : (
                    <Tooltip content={blocker || `Share with ${name}`}>
                      <span tabIndex={blocker ? 0 : undefined}>
                        <Button
                          size="sm"
                          variant="secondary"
                          disabled={blocker !== "" || starting !== null}
                          onClick={() => void share(device)}
                        >
                          {starting === device.busId && <Spinner size={12} />}
                          Share
                        </Button>
                      </span>
                    </Tooltip>
                  )}
                </li>
              );
            })}
            {list.length > 0 && shareable.length === 0 && <Note>No device here can be shared from this computer.</Note>}
          </ul>
          {held.length > 0 && (
            <details className="text-[12px]">
              <summary className="cursor-default text-muted-foreground">
                {held.length} that can't be shared from this {is_mac() ? "Mac" : "computer"}
              </summary>
              <ul className="mt-1 flex flex-col gap-1 pl-4 opacity-60">
                {held.map((device) => (
                  <li key={device.busId}>
                    <span className="font-medium">{device.name}</span> <span>{device.unavailable}</span>
                  </li>
                ))}
              </ul>
            </details>
          )}
        </section>
      )}

      {error && (
        <p role="alert" className="text-danger">
          {error}
        </p>
      )}
      <p className="text-[12px] text-muted-foreground">
        While shared, only {name} can use the device. Quitting Qel or losing the connection unplugs it there.
      </p>
    </div>
  );
}

function Note({ children, danger }: { children: ReactNode; danger?: boolean }) {
  return <li className={cn("px-3 py-2", danger ? "text-danger" : "text-muted-foreground")}>{children}</li>;
}

function ImporterNotice({ name, importer, error }: { name: string; importer?: UsbImporter; error: Error | null }) {
  const [copied, copy] = useCopied(COPIED_MS);

  if (error) return <p className="text-danger">Couldn't ask {name}: {message_of(error)}</p>;
  if (!importer) return null;
  if (importer.ready) {
    return (
      <p className="flex items-center gap-1.5" data-importer="ready">
        <Check size={14} className="text-success" aria-hidden /> {name} is ready to use shared devices.
      </p>
    );
  }
  const { message, command } = split_importer_detail(importer.detail);
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-warning/40 bg-warning/10 p-3" data-importer="not-ready">
      <p className="flex items-start gap-1.5">
        <AlertTriangle size={14} className="mt-0.5 shrink-0 text-warning" aria-hidden />
        <span>
          {name} can't use shared USB devices yet{message ? `: ${message}` : ""}.
        </span>
      </p>
      {command && (
        <>
          <p>Run this once on {name}:</p>
          <div className="flex items-center gap-2">
            <code className="flex-1 rounded-md bg-code px-2.5 py-1.5">{command}</code>
            <IconButton
              label="Copy command"
              size="icon-sm"
              icon={copied ? <Check size={14} /> : <Copy size={14} />}
              onClick={() => copy(command)}
            />
          </div>
        </>
      )}
    </div>
  );
}

function ShareRow({ share, store }: { share: UsbShare; store: UsbStore }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const active = is_active(share);
  const failed = share.state === "failed";
  const working = share.state === "connecting" || share.state === "disconnecting";

  const stop = async (force: boolean) => {
    setError(null);
    try {
      await store.stop(share.sessionId, force);
      setBusy(null);
    } catch (e) {
      if (e instanceof UsbBusyError) setBusy(e.message);
      else setError(message_of(e));
    }
  };

  const reason = shown_reason(share);
  return (
    <li className="flex flex-col gap-2 px-3 py-2" data-session-id={share.sessionId}>
      <div className="flex items-center gap-3">
        {working ? (
          <Spinner size={12} />
        ) : (
          <span
            aria-hidden
            className={cn(
              "h-2 w-2 shrink-0 rounded-full",
              share.state === "connected" ? "bg-success" : failed ? "bg-danger" : "bg-muted-foreground",
            )}
          />
        )}
        <div className="min-w-0 flex-1">
          <div className="truncate font-medium">{share.name}</div>
          <div
            data-share-status
            title={reason}
            className={cn("text-[12px]", failed ? "break-words text-danger" : "truncate text-muted-foreground")}
          >
            {share_status_line(share)}
          </div>
        </div>
        {active ? (
          <Button size="sm" variant="secondary" disabled={share.state === "disconnecting"} onClick={() => void stop(false)}>
            Stop sharing
          </Button>
        ) : (
          <IconButton label="Dismiss" size="icon-sm" icon={<X size={14} />} onClick={() => store.dismiss(share.sessionId)} />
        )}
      </div>
      {/* The refusal is about a share that is still running; once it has ended there is nothing to detach. */}
      {busy !== null && active && (
        <div className="flex items-center gap-3 rounded-md border border-warning/40 bg-warning/10 p-2 text-[12px]" data-busy>
          <span className="flex-1">
            {busy}. Unmount it on the computer, or detach it anyway: writes not yet saved there can be lost.
          </span>
          <Button size="sm" variant="danger" disabled={share.state === "disconnecting"} onClick={() => void stop(true)}>
            Detach anyway
          </Button>
        </div>
      )}
      {error && <p className="text-[12px] text-danger">{error}</p>}
    </li>
  );
}
