import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, Download, Play, RefreshCw, RotateCw, ScrollText, Square } from "lucide-react";
import { useState } from "react";
import { Button } from "../components/button";
import { IconButton } from "../components/icon-button";
import { Dialog } from "../components/dialog";
import { Spinner } from "../components/spinner";
import { Switch } from "../components/switch";
import { StatusDot } from "../computer-settings/computer-icon";
import { operation_text, useComputerMaintenance } from "../computer-settings/maintenance";
import { health_query_key } from "../daemon/health";
import { get_queue, latest_maintenance } from "../daemon/requests";
import { queue_query_key } from "../daemon/requests";
import { base_url } from "../pairing/addresses";
import { LOCAL_STATUS_KEY, local_install, local_latest, local_logs, local_service, useLocalStatus } from "../pairing/local";
import { Row, Section } from "../settings/parts";
import type { Machine } from "../stores/app-state";
import { message_of } from "./commands";
import {
  caution_text,
  local_health,
  local_release,
  record_release,
  release_offer,
  release_text,
  restart_confirmation,
  service_text,
  settings_folder,
  stop_confirmation,
  uninstall_text,
  type ReleaseInfo,
} from "./rules";
import { BusyLabel } from "./setup-card";

const count = (list: unknown) => (Array.isArray(list) ? list.length : 0);

/** State, start and stop, start at login, version, address, log and removal of this computer's qeld. */
export function ServiceTab({ machine }: { machine: Machine }) {
  const queries = useQueryClient();
  const maintenance = useComputerMaintenance(machine);
  const local = useLocalStatus();
  const status = local.data;
  const health = local_health(status);
  const running = status?.running === true;
  const installed = !!status?.binary;
  const baseUrl = base_url(machine);
  const queue = useQuery({ queryKey: queue_query_key(baseUrl), queryFn: () => get_queue(baseUrl), enabled: running && baseUrl !== "" });
  const runningTasks = count(queue.data?.running);
  const caution = caution_text(runningTasks);

  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [release, setRelease] = useState<ReleaseInfo | null>(null);
  const [reading, setReading] = useState(false);
  const [log, setLog] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const [uninstalling, setUninstalling] = useState(false);
  const login = health?.loginStartup === true;

  /** Every action: the error cleared first, its failure shown, the status read again after. */
  const act = async (label: string, work: () => Promise<unknown>) => {
    setError("");
    setBusy(label);
    try {
      await work();
    } catch (e) {
      setError(message_of(e));
    } finally {
      setBusy(null);
      void queries.invalidateQueries({ queryKey: LOCAL_STATUS_KEY });
      void queries.invalidateQueries({ queryKey: health_query_key(baseUrl) });
    }
  };
  const ask = (text: string) => window.confirm(text);

  const restart = () => {
    if (runningTasks > 0 && !ask(restart_confirmation(caution))) return;
    void act("Restarting", () => local_service("restart", login));
  };
  const stop = () => {
    if (!ask(stop_confirmation(caution))) return;
    void act("Stopping", () => local_service("stop"));
  };
  const set_login = (on: boolean) =>
    on
      ? void act("Turning on", () => local_service("restart", true))
      : void act("Turning off", async () => {
          await local_service("stop");
          await local_service("start", false);
        });

  const check = async () => {
    setReading(true);
    setError("");
    try {
      if (maintenance.supported) {
        setRelease(record_release(await latest_maintenance(baseUrl)));
      } else {
        setRelease(local_release(status?.binary, await local_latest()));
      }
    } catch (e) {
      setError(message_of(e));
    } finally {
      setReading(false);
    }
  };
  const update = () => {
    if (!release) return;
    if (maintenance.supported) return void maintenance.run("upgrade", release.latest);
    void act("Updating", async () => {
      try {
        await local_service("stop");
        await local_install((step) => setBusy(step));
      } finally {
        setRelease(null);
        await local_service("start", login);
      }
    });
  };

  const offer = release_offer(release, health?.version);
  const upgrading = maintenance.op?.action === "upgrade";
  const dot = running ? "ok" : installed ? "danger" : "off";
  // Without maintenance support the hook reads no queue, so this tab's own read of it counts: an
  // update stops qeld like Stop does and must not cut running turns off.
  const tasks = maintenance.supported ? maintenance.tasks : runningTasks;

  return (
    <div className="flex flex-col gap-5">
      <Section title="Service">
        <Row
          label={
            <span className="inline-flex items-center gap-2">
              <StatusDot dot={dot} /> qeld
            </span>
          }
          detail={service_text(status)}
        >
          <div className="flex items-center gap-1">
            {busy !== null && <BusyLabel label={busy} />}
            {running ? (
              <>
                <IconButton
                  label={runningTasks > 0 ? `Restart (${caution.toLowerCase()})` : "Restart"}
                  size="icon-sm"
                  icon={<RotateCw size={15} />}
                  disabled={busy !== null}
                  onClick={restart}
                />
                <IconButton label="Stop" size="icon-sm" icon={<Square size={14} />} disabled={busy !== null} onClick={stop} />
              </>
            ) : (
              <IconButton
                label="Start"
                size="icon-sm"
                icon={<Play size={15} />}
                disabled={busy !== null || !installed}
                onClick={() => void act("Starting", () => local_service("start", login))}
              />
            )}
          </div>
        </Row>
        {health?.loginStartup !== undefined && (
          <Row label="Start at login" detail={runningTasks > 0 ? "Changing it restarts qeld" : undefined}>
            <Switch label="Start at login" checked={login} disabled={busy !== null || !running} onCheckedChange={set_login} />
          </Row>
        )}
      </Section>
      <Section title="Version">
        <Row
          label={`qeld ${health?.version ?? ""}`.trim()}
          detail={upgrading && maintenance.op ? operation_text(maintenance.op) : release_text(release, health?.version, tasks)}
        >
          {offer.update ? (
            <Button
              size="sm"
              disabled={busy !== null || maintenance.busy || tasks > 0}
              onClick={update}
            >
              {maintenance.busy && upgrading ? <Spinner /> : <Download size={13} aria-hidden />} Update
            </Button>
          ) : (
            <IconButton
              label="Check for updates"
              size="icon-sm"
              icon={reading ? <Spinner /> : <RefreshCw size={14} />}
              disabled={!running || reading}
              onClick={() => void check()}
            />
          )}
        </Row>
      </Section>
      <Section title="Network">
        <Row
          label="Local network address"
          detail={typeof health?.listen === "string" && health.listen ? <span className="font-mono">{health.listen}</span> : "–"}
        />
      </Section>
      <Section title="Logs">
        <Row label="qeld log">
          <IconButton
            label={log === null ? "Show log" : "Hide log"}
            size="icon-sm"
            icon={<ScrollText size={14} />}
            onClick={() => {
              if (log !== null) return setLog(null);
              local_logs(300).then(
                (text) => setLog(String(text ?? "")),
                (e) => setError(message_of(e)),
              );
            }}
          />
        </Row>
        {log !== null && (
          <pre aria-label="qeld log" className="max-h-64 overflow-auto px-3 py-2 font-mono text-[11.5px] whitespace-pre-wrap">
            {log === "" ? "Empty" : log}
          </pre>
        )}
      </Section>
      <div className="flex flex-col gap-1.5">
        <button
          type="button"
          aria-expanded={advanced}
          onClick={() => setAdvanced(!advanced)}
          className="inline-flex items-center gap-1 self-start text-[12px] font-medium text-muted-foreground hover:text-foreground"
        >
          <ChevronDown size={13} aria-hidden className={advanced ? "" : "-rotate-90"} /> Advanced
        </button>
        {advanced && (
          <div className="flex flex-col divide-y divide-border rounded-lg border border-border">
            <Row label="Program" detail={status?.binary ? <span className="font-mono">{status.binary}</span> : "Not installed"} />
            <Row label="Settings and data" detail={<span className="font-mono">{settings_folder(status?.home)}</span>} />
            {installed && (
              <Row label="Uninstall qeld" detail="Settings, pairings and conversations are kept">
                <Button size="sm" variant="ghost" className="text-danger! hover:bg-danger/10" disabled={busy !== null} onClick={() => setUninstalling(true)}>
                  Uninstall…
                </Button>
              </Row>
            )}
          </div>
        )}
      </div>
      {(error || maintenance.error) && (
        <p role="alert" className="text-[12px] text-danger">
          {error || maintenance.error}
        </p>
      )}
      <Dialog open={uninstalling} onOpenChange={setUninstalling} title="Uninstall qeld?" description={uninstall_text(caution)}>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="secondary" onClick={() => setUninstalling(false)}>
            Cancel
          </Button>
          <Button
            variant="danger"
            onClick={() => {
              setUninstalling(false);
              void act("Uninstalling", () => local_service("uninstall"));
            }}
          >
            Uninstall
          </Button>
        </div>
      </Dialog>
    </div>
  );
}
