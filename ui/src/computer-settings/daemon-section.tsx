import { useQuery } from "@tanstack/react-query";
import { Download, RefreshCw, RotateCw } from "lucide-react";
import { useState } from "react";
import { Button } from "../components/button";
import { IconButton } from "../components/icon-button";
import { Spinner } from "../components/spinner";
import { latest_maintenance } from "../daemon/requests";
import { base_url } from "../pairing/addresses";
import { Row, Section } from "../settings/parts";
import { ConfirmDialog, type Confirmation } from "../sidebar/confirm";
import type { Machine } from "../stores/app-state";
import { is_running, operation_text, release_query_key, type ComputerMaintenance, type ReleaseRecord } from "./maintenance";
import { tasks_text } from "./restart-banner";

const RELEASE_FRESH_MS = 600_000;
const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The "Version" row's detail. */
export function version_detail(m: Pick<ComputerMaintenance, "op" | "tasks">, release: ReleaseRecord | undefined, releaseError: string): string {
  if (m.op && (is_running(m.op) || m.op.action === "upgrade")) return operation_text(m.op);
  if (releaseError) return `Couldn't check for updates: ${releaseError}`;
  if (!release) return "Checking for updates…";
  const latest = latest_of(release);
  if (release.newer === true && release.canUpgrade === true && latest) return `${latest} available${tasks_text(m.tasks)}`;
  if (release.newer === true) {
    const reason = typeof release.reason === "string" ? release.reason.trim() : "";
    return [`${latest || "A newer version"} available`, reason].filter(Boolean).join(" · ");
  }
  return "Up to date";
}

/** The newer version's name; empty when the record names none (there is then nothing to update to). */
const latest_of = (release: ReleaseRecord | undefined) => (typeof release?.latest === "string" ? release.latest.trim() : "");

/** A remote computer's daemon: its version, updating it and restarting it. */
export function DaemonSection({ machine, m }: { machine: Machine; m: ComputerMaintenance }) {
  const url = base_url(machine);
  const [confirm, setConfirm] = useState<Confirmation | null>(null);
  const release = useQuery({
    queryKey: release_query_key(url),
    queryFn: () => latest_maintenance(url) as Promise<ReleaseRecord>,
    enabled: m.supported,
    retry: false,
    staleTime: RELEASE_FRESH_MS,
  });
  if (!m.supported) {
    return (
      <Section title="qeld">
        <Row label="Version" detail={`Update qeld on ${machine.name} to update and restart it from here.`} />
      </Section>
    );
  }
  const r = release.data;
  const canUpdate = r?.newer === true && r.canUpgrade === true && latest_of(r) !== "";
  const canRestart = m.config?.canRestart !== false;
  const unreachable = `${machine.name} is unreachable for a few seconds. Settings, pairings and conversations are kept.`;
  const askUpdate = () =>
    setConfirm({
      title: `Update qeld on ${machine.name} to ${r?.latest}?`,
      text: `It downloads and checks the new version, then restarts on it; if it does not start, the previous version runs again. ${unreachable}`,
      action: "Update",
      run: () => void m.run("upgrade", r?.latest),
    });
  const askRestart = () =>
    setConfirm({ title: `Restart qeld on ${machine.name}?`, text: unreachable, action: "Restart", run: () => void m.run("restart") });
  const blocked = m.busy || m.tasks > 0;
  return (
    <>
      <Section title="qeld">
        <Row label={`Version${r?.current ? ` ${r.current}` : ""}`} detail={version_detail(m, r, release.error ? message_of(release.error) : "")}>
          {canUpdate ? (
            <Button size="sm" disabled={blocked} onClick={askUpdate}>
              {m.busy && m.op?.action === "upgrade" ? <Spinner /> : <Download size={13} aria-hidden />} Update
            </Button>
          ) : (
            <IconButton
              label="Check for updates"
              size="icon-sm"
              disabled={release.isFetching || m.busy}
              icon={<RefreshCw size={14} />}
              onClick={() => void release.refetch()}
            />
          )}
        </Row>
        {canRestart && (
          <Row label="Restart qeld" detail={m.op?.action === "restart" ? operation_text(m.op) : "Reloads its configuration; running turns must finish first"}>
            <IconButton label="Restart qeld" size="icon-sm" disabled={blocked} icon={<RotateCw size={14} />} onClick={askRestart} />
          </Row>
        )}
      </Section>
      {m.tasks > 0 && (canUpdate || canRestart) && (
        <p className="-mt-3 text-[12px] text-muted-foreground">Updating or restarting waits until no task runs or waits.</p>
      )}
      <ConfirmDialog confirmation={confirm} onClose={() => setConfirm(null)} />
    </>
  );
}
