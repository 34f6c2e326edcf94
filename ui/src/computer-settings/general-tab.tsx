import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowRight, ChevronDown, ChevronUp, FolderOpen, Pencil } from "lucide-react";
import { useState, type ReactNode } from "react";
import type { LocalStatus } from "../bridge/preview";
import { invoke } from "../bridge/shell";
import { Button } from "../components/button";
import { useFocusReturn } from "../components/focus-return";
import { IconButton } from "../components/icon-button";
import { TextField } from "../components/text-field";
import { toast } from "../components/toaster";
import { useHealth } from "../daemon/health";
import { useAppStore } from "../frame/context";
import { LocalPermissionsSection } from "../local-daemon";
import { DEVICES_KEY, paired_devices } from "../local-daemon/commands";
import { listed_devices } from "../local-daemon/rules";
import { address_label, needs_pairing, route_address } from "../pairing/addresses";
import { local_supported, useLocalStatus } from "../pairing/local";
import { Row, Section } from "../settings/parts";
import { ConfirmDialog, type Confirmation } from "../sidebar/confirm";
import type { Machine } from "../stores/app-state";
import { StatusDot, useComputerStatus } from "./computer-icon";
import { DaemonSection } from "./daemon-section";
import { agents_summary, permissions_summary, remote_permissions, removal_warning, type PermissionRow } from "./issues";
import { may_change, useComputerMaintenance, type ComputerMaintenance } from "./maintenance";
import { RestartBanner } from "./restart-banner";

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** A row whose value turns into a field with "Save" and "Cancel" (Escape cancels). */
export function EditableRow({
  label,
  value,
  editLabel,
  icon,
  initial,
  canEdit,
  waiting,
  valid,
  onSave,
  detail,
  mono,
}: {
  label: string;
  value: ReactNode;
  editLabel: string;
  icon: ReactNode;
  initial: string;
  canEdit: boolean;
  /** Another change is being saved: the edit button keeps its focus but waits for it. */
  waiting?: boolean;
  valid: (text: string) => boolean;
  /** Gives true when the field may close. */
  onSave: (text: string) => Promise<boolean> | boolean;
  detail?: ReactNode;
  mono?: boolean;
}) {
  const [text, setText] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // The field goes away when it closes; the focus goes back to the button that opened it when it
  // was in the field.
  const focus = useFocusReturn<HTMLFormElement>();
  const close = () => {
    focus.closing();
    setText(null);
  };
  if (text === null) {
    return (
      <Row label={label} detail={detail}>
        <span className="flex min-w-0 items-center gap-1">
          <span className={mono ? "truncate font-mono text-[12px]" : "truncate"}>{value}</span>
          <IconButton
            ref={focus.opener}
            label={editLabel}
            size="icon-sm"
            disabled={!canEdit}
            busy={waiting}
            icon={icon}
            onClick={() => setText(initial)}
          />
        </span>
      </Row>
    );
  }
  const save = async () => {
    if (!valid(text) || saving) return;
    setSaving(true);
    const done = await onSave(text);
    setSaving(false);
    if (done) close();
  };
  return (
    <Row label={label} detail={detail}>
      <form
        ref={focus.field}
        className="flex min-w-0 flex-1 items-center justify-end gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <TextField
          data-own-escape
          autoFocus
          aria-label={label}
          value={text}
          className={mono ? "max-w-[320px] font-mono text-[12px]" : "max-w-[260px]"}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") close();
          }}
        />
        <Button size="sm" type="submit" disabled={!valid(text)} busy={saving}>
          Save
        </Button>
        <Button size="sm" variant="secondary" type="button" onClick={close}>
          Cancel
        </Button>
      </form>
    </Row>
  );
}

function local_workdir(set: string | null): Promise<string> {
  return invoke<unknown>("local_workdir", { set }).then((answer) => {
    if (typeof answer === "string") return answer;
    const record = (answer ?? {}) as { workdir?: unknown };
    return typeof record.workdir === "string" ? record.workdir : "";
  });
}

const folder_ok = (text: string) => /^[/~]/.test(text.trim());

function WorkFolderRow({ machine, m }: { machine: Machine; m: ComputerMaintenance }) {
  const client = useQueryClient();
  const [localError, setLocalError] = useState("");
  const throughLocal = !m.supported && !!machine.local;
  const localFolder = useQuery({ queryKey: ["local-workdir"], queryFn: () => local_workdir(null), enabled: throughLocal, retry: false });
  let folder: string | undefined;
  let canEdit: boolean;
  if (m.supported) {
    const value = m.config?.effective?.workdir;
    folder = typeof value === "string" ? value : undefined;
    canEdit = may_change(m.config, "workdir");
  } else if (throughLocal) {
    folder = localFolder.data || undefined;
    canEdit = true;
  } else {
    folder = typeof m.health?.workdir === "string" ? m.health.workdir : undefined;
    canEdit = false;
  }
  const save = async (text: string): Promise<boolean> => {
    const value = text.trim();
    if (m.supported) return m.save({ workdir: value === "" ? null : value });
    try {
      await local_workdir(value);
      setLocalError("");
      void client.invalidateQueries({ queryKey: ["local-workdir"] });
      toast("Restart qeld in Service to use the new folder");
      return true;
    } catch (error) {
      setLocalError(message_of(error));
      return false;
    }
  };
  return (
    <EditableRow
      label="Agents work in"
      value={folder ?? <span className="font-sans text-muted-foreground">Not set</span>}
      mono
      editLabel="Choose folder"
      icon={<FolderOpen size={14} />}
      initial={folder ?? ""}
      canEdit={canEdit}
      waiting={m.supported && m.saving}
      valid={folder_ok}
      onSave={save}
      detail={localError ? <span className="text-danger">{localError}</span> : undefined}
    />
  );
}

function SummaryRow({ label, value, onOpen }: { label: string; value: string; onOpen: () => void }) {
  return (
    <Row label={label}>
      <span className="flex items-center gap-1 text-muted-foreground">
        <span>{value}</span>
        <IconButton label={`Open ${label}`} size="icon-sm" icon={<ArrowRight size={14} />} onClick={onOpen} />
      </span>
    </Row>
  );
}

/** The version the local daemon reports in its Health, when it runs and said so. */
function local_version(status: LocalStatus | null | undefined): string {
  const health = status?.health as { version?: unknown } | null | undefined;
  return typeof health?.version === "string" ? health.version : "";
}

function LocalSummary({ onTab }: { onTab: (tab: string) => void }) {
  const local = useLocalStatus();
  const status = local.data;
  const running = status?.running === true;
  const clients = useQuery({ queryKey: DEVICES_KEY, queryFn: paired_devices, enabled: running, retry: false });
  if (!local_supported(status)) return null;
  const version = local_version(status);
  const service = running ? `Running${version ? ` · ${version}` : ""}` : status?.binary ? "Stopped" : "Not set up";
  const devices = running && clients.data ? listed_devices(clients.data).length : null;
  return (
    <>
      <SummaryRow label="Service" value={service} onOpen={() => onTab("service")} />
      <SummaryRow label="Devices & access" value={devices === null ? "–" : `${devices} paired`} onOpen={() => onTab("devices")} />
    </>
  );
}

function RemotePermissions({ machine, rows }: { machine: Machine; rows: PermissionRow[] }) {
  const missing = rows.some((r) => r.state === "missing");
  const [open, setOpen] = useState(missing);
  return (
    <Section title="macOS permissions">
      <Row label={<span className="flex items-center gap-2"><StatusDot dot={missing ? "warning" : "ok"} />{permissions_summary(rows)}</span>}>
        <IconButton
          label={open ? "Hide permissions" : "Show permissions"}
          size="icon-sm"
          icon={open ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
          onClick={() => setOpen(!open)}
        />
      </Row>
      {open &&
        rows.map((r) => (
          <Row
            key={r.key}
            label={
              <span className="flex items-center gap-2">
                <StatusDot dot={r.state === "ok" ? "ok" : r.state === "missing" ? "danger" : "off"} />
                {r.label}
                {r.required && <span className="text-[11px] text-muted-foreground">Required</span>}
              </span>
            }
            detail={r.state === "missing" ? r.check?.detail || r.use : r.state === "unknown" ? "Not known yet" : r.use}
          />
        ))}
      {open && (
        <p className="px-3 py-2 text-[12px] text-muted-foreground">
          macOS takes these only from someone at {machine.name}: run <code className="rounded bg-muted px-1 font-mono">qeld permissions</code> there.
        </p>
      )}
    </Section>
  );
}

/** Name, status, work folder, summaries, the daemon, permissions and removal of one computer. */
export function GeneralTab({ machine, onTab }: { machine: Machine; onTab: (tab: string) => void }) {
  const app = useAppStore();
  const m = useComputerMaintenance(machine);
  const status = useComputerStatus(machine);
  const health = useHealth(machine);
  const local = useLocalStatus();
  const [confirm, setConfirm] = useState<Confirmation | null>(null);
  const pairing = needs_pairing(machine);
  const route = route_address(machine);
  const count = machine.addresses.length;
  const permissions = machine.local ? null : remote_permissions(health.data);
  const remove = async () => {
    const unconfirmed = await app.deleteMachine(machine.id);
    app.set({ settingsTab: "general" });
    removal_warning(unconfirmed);
  };
  return (
    <>
      <Section title="Computer">
        <EditableRow
          label="Name"
          value={machine.name}
          editLabel="Rename"
          icon={<Pencil size={14} />}
          initial={machine.name}
          canEdit
          valid={(text) => text.trim() !== ""}
          onSave={(text) => {
            app.saveMachine({ id: machine.id, name: text });
            return true;
          }}
        />
        <Row label="Status">
          <span className="flex items-center gap-1.5 text-muted-foreground">
            <StatusDot dot={status.dot} />
            {status.text}
          </span>
        </Row>
        {!pairing && <WorkFolderRow machine={machine} m={m} />}
        <SummaryRow label="Agents" value={agents_summary(health.data)} onOpen={() => onTab("agents")} />
        {machine.local ? (
          <LocalSummary onTab={onTab} />
        ) : (
          <SummaryRow
            label="Connection"
            value={`${count} address${count === 1 ? "" : "es"}${route ? ` · ${address_label(machine, route)}` : ""}`}
            onOpen={() => onTab("connection")}
          />
        )}
      </Section>
      {!machine.local && !pairing && <DaemonSection machine={machine} m={m} />}
      {machine.local && local.data?.running === true && local_supported(local.data) && <LocalPermissionsSection machine={machine} />}
      {permissions && <RemotePermissions machine={machine} rows={permissions} />}
      {(m.error || m.configError) && (
        <p role="alert" className="text-[12.5px] text-danger">
          {m.error || m.configError}
        </p>
      )}
      {(machine.local || m.config?.pendingRestart === true) && <RestartBanner machine={machine} maintenance={m} />}
      {!machine.local && (
        <Section title="Remove">
          <Row label={`Remove ${machine.name}`} detail="Also removes this app's pairing there">
            <Button
              size="sm"
              variant="secondary"
              className="text-danger"
              onClick={() =>
                setConfirm({
                  title: `Remove ${machine.name}?`,
                  text: `Its conversations stay on ${machine.name}. To add it again, paste a new qeld link.`,
                  action: "Remove",
                  danger: true,
                  run: remove,
                })
              }
            >
              Remove…
            </Button>
          </Row>
        </Section>
      )}
      <ConfirmDialog confirmation={confirm} onClose={() => setConfirm(null)} />
    </>
  );
}

