import { useQueryClient } from "@tanstack/react-query";
import { FolderOpen, Pencil, Plus, Trash2, TriangleAlert } from "lucide-react";
import { useState } from "react";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { IconButton } from "../components/icon-button";
import { Segmented } from "../components/segmented";
import { Spinner } from "../components/spinner";
import { TextField } from "../components/text-field";
import { UnauthorizedError } from "../daemon/errors";
import { get_health, has_feature, health_query_key, useHealth, type Health } from "../daemon/health";
import { useAppStore } from "../frame/context";
import { QUALITY_PRESETS } from "../live/screen-panel";
import type { Quality } from "../live/live-view";
import { address_kind, address_label, base_url, needs_pairing, route_address } from "../pairing/addresses";
import { Row, Section } from "../settings/parts";
import type { Address, Machine } from "../stores/app-state";
import { StatusDot } from "./computer-icon";
import { computer_issues, removal_warning } from "./issues";
import { connection_security } from "./status";

export interface ConnectionTest {
  state: "idle" | "testing" | "ok" | "error";
  at?: Date;
  ms?: number;
  health?: Health;
  error?: string;
}

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The test row's label and detail. */
export function test_readout(test: ConnectionTest, url: string): { label: string; detail: string } {
  if (!test.at) return { label: "Last test", detail: "Not tested yet" };
  const parts = [test.at.toLocaleTimeString()];
  if (test.ms !== undefined) parts.push(`${test.ms} ms`);
  if (test.state === "ok") {
    const security = connection_security(url);
    if (security) parts.push(security);
    if (test.health) parts.push(`qeld API v${test.health.apiVersion}`);
  }
  if (test.error) parts.push(test.error);
  return { label: test.state === "ok" ? "Connected" : test.state === "error" ? "Failed" : "Last test", detail: parts.join(" · ") };
}

/** Reads Health once, timing it; the failure reads as what to check. */
export async function test_connection(url: string, now: () => number = () => performance.now()): Promise<ConnectionTest> {
  const at = new Date();
  const start = now();
  try {
    const health = await get_health(url);
    return { state: "ok", at, ms: Math.round(now() - start), health };
  } catch (error) {
    const text = error instanceof UnauthorizedError ? error.message : `${message_of(error)}: check the network or VPN and that qeld is running`;
    return { state: "error", at, ms: Math.round(now() - start), error: text };
  }
}

function AddressRow({ machine, address }: { machine: Machine; address: Address }) {
  const app = useAppStore();
  const [label, setLabel] = useState<string | null>(null);
  // Removing ends the address's transfers first, which waits for a daemon that does not answer.
  const [removing, setRemoving] = useState(false);
  const remove = () => {
    if (removing) return;
    setRemoving(true);
    void app
      .removeAddress(machine.id, address.id)
      .then(removal_warning)
      .finally(() => setRemoving(false));
  };
  const inUse = route_address(machine)?.id === address.id;
  const pairing = address.needsPairing === true;
  const plain = !pairing && address.url.trim().toLowerCase().startsWith("http:");
  const name = address_label(machine, address);
  const commit = () => {
    if (label === null) return;
    app.saveMachine({ id: machine.id, name: machine.name, labels: { [address.id]: label } });
    setLabel(null);
  };
  return (
    <Row
      label={
        <span className="flex items-center gap-2">
          <StatusDot dot={pairing ? "warning" : "ok"} />
          {label === null ? (
            <span>{name}</span>
          ) : (
            <TextField
              data-own-escape
              autoFocus
              aria-label="Address label"
              value={label}
              placeholder={address_kind(address.url)}
              className="h-7 w-[180px]"
              onChange={(e) => setLabel(e.target.value)}
              onBlur={() => setLabel(null)}
              onKeyDown={(e) => {
                if (e.key === "Enter") commit();
                if (e.key === "Escape") setLabel(null);
              }}
            />
          )}
          {inUse && <span className="text-[11px] text-muted-foreground">In use</span>}
        </span>
      }
      detail={
        <>
          <span className="font-mono">{address.url}</span>
          {plain && <span className="text-warning"> not encrypted</span>}
          {pairing && <span> needs pairing</span>}
        </>
      }
    >
      <span className="flex shrink-0 items-center gap-1">
        {!inUse && (
          <Button size="sm" variant="secondary" onClick={() => app.selectRoute(machine.id, address.id)}>
            Use
          </Button>
        )}
        <IconButton label="Rename address" size="icon-sm" icon={<Pencil size={14} />} onClick={() => setLabel(typeof address.label === "string" ? address.label : "")} />
        {machine.addresses.length > 1 && (
          <IconButton
            label="Remove address"
            size="icon-sm"
            className="text-danger"
            icon={removing ? <Spinner /> : <Trash2 size={14} />}
            aria-busy={removing || undefined}
            onClick={remove}
          />
        )}
      </span>
    </Row>
  );
}

function Issues({ health, onTab }: { health: Health; onTab: (tab: string) => void }) {
  const issues = computer_issues(health);
  if (issues.length === 0) return <Row label="On the computer" detail="Everything checks out" />;
  return (
    <ul aria-label="Computer issues" className="flex flex-col gap-1 px-3 py-2 text-[12.5px]">
      {issues.map((issue) => (
        <li key={issue.key} className="flex items-start gap-1.5">
          <TriangleAlert size={13} aria-hidden className="mt-0.5 shrink-0 text-warning" />
          <span>
            {issue.label}
            {issue.detail && `: ${issue.detail}`}
            {issue.link && (
              <>
                {" · "}
                <Button variant="link" size="sm" className="h-auto" onClick={() => onTab(issue.link!.tab)}>
                  {issue.link.text}
                </Button>
              </>
            )}
          </span>
        </li>
      ))}
    </ul>
  );
}

/** Addresses, a connection test, the screen quality and the shared folder of one computer. */
export function ConnectionTab({ machine, onTab }: { machine: Machine; onTab: (tab: string) => void }) {
  const app = useAppStore();
  const client = useQueryClient();
  const health = useHealth(machine);
  const [test, setTest] = useState<ConnectionTest>({ state: "idle" });
  const pairing = needs_pairing(machine);
  const url = base_url(machine);
  const run = async () => {
    setTest((t) => ({ ...t, state: "testing" }));
    const result = await test_connection(url);
    if (result.health) client.setQueryData(health_query_key(url), result.health);
    setTest(result);
  };
  const readout = test_readout(test, url);
  const quality = (machine.liveQuality as Quality | undefined) ?? "auto";
  const preset = QUALITY_PRESETS.find((p) => p.value === quality);
  const openFiles = () => {
    if (app.state.activeMachineId !== machine.id) app.selectMachine(machine.id);
    app.set({ settingsOpen: false, filesOpen: true });
  };
  return (
    <>
      <section className="flex flex-col gap-1.5">
        <div className="flex items-center justify-between">
          <h3 className="text-[12px] font-medium text-muted-foreground">Addresses</h3>
          <Button size="sm" variant="ghost" onClick={() => app.openAdd(machine.id)}>
            <Plus size={13} aria-hidden /> {pairing ? "Pair again…" : "Add address…"}
          </Button>
        </div>
        <div className="flex flex-col divide-y divide-border rounded-lg border border-border">
          {machine.addresses.map((a) => (
            <AddressRow key={a.id} machine={machine} address={a} />
          ))}
        </div>
      </section>
      <Section title="Test connection">
        <Row label={readout.label} detail={<span className={cn(test.state === "error" && "text-danger")}>{readout.detail}</span>}>
          <Button size="sm" variant="secondary" disabled={pairing || test.state === "testing"} onClick={() => void run()}>
            {test.state === "testing" && <Spinner />} Test
          </Button>
        </Row>
        {test.state === "ok" && test.health && <Issues health={test.health} onTab={onTab} />}
      </Section>
      <Section title="Screen">
        <Row label="Quality" detail={preset?.hint}>
          <Segmented<Quality> label="Screen quality" value={quality} options={QUALITY_PRESETS} onChange={(q) => app.setLiveQuality(machine.id, q)} />
        </Row>
      </Section>
      {has_feature(health.data, "fileTransfers") && (
        <Section title="Shared folder">
          <Row label="Files" detail={`Move files to and from ${machine.name}`}>
            <IconButton label="Open Files" size="icon-sm" icon={<FolderOpen size={14} />} onClick={openFiles} />
          </Row>
        </Section>
      )}
    </>
  );
}
