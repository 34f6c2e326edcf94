import { Copy, Settings2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { AgentBadge } from "../badges/badges";
import { cn } from "../components/cn";
import { IconButton } from "../components/icon-button";
import { Select } from "../components/select";
import { Spinner } from "../components/spinner";
import { Switch } from "../components/switch";
import { useComputerMaintenance, type ComputerMaintenance } from "../computer-settings/maintenance";
import { useHealth } from "../daemon/health";
import { useAppStore } from "../frame/context";
import { needs_pairing } from "../pairing/addresses";
import { Row, Section } from "../settings/parts";
import type { Machine } from "../stores/app-state";
import { AgentPage } from "./agent-page";
import { FooterSection, MaintenanceFooter, TONE } from "./footer";
import { read_error_text, useComputerSettings, type ComputerSettings } from "./computer-settings";
import {
  agent_statuses,
  agent_summary,
  has_options,
  label_of,
  may_change,
  runner_lists,
  switch_state,
  switched,
  type AgentStatus,
  type SettingsView,
} from "./rules";
import { copy_text } from "../components/clipboard";

/** The computer's agents: which run, which new chats use, and a page per agent. */
export function AgentsTab({ machine, focus }: { machine: Machine; focus: string | null }) {
  const app = useAppStore();
  const maintenance = useComputerMaintenance(machine);
  const settings = useComputerSettings(machine);
  const health = useHealth(machine);
  const [open, setOpen] = useState<string | null>(null);
  // The list and a page replace each other, and the control pressed goes with the one left: the
  // focus is put on the page's heading, and back on the list on the control that opened the page.
  const arriving = useRef<Arrival | null>(null);
  const opener = useRef<OpenedBy>({ name: "", via: "row" });
  const arrived = useCallback((node: HTMLElement | null) => {
    if (!node) return;
    arriving.current = null;
    node.focus();
  }, []);
  const show_page = (name: string, via: Opener) => {
    opener.current = { name, via };
    arriving.current = "page";
    setOpen(name);
  };
  const show_list = () => {
    arriving.current = opener.current;
    setOpen(null);
  };

  // Opened with an agent as focus (the composer's "Edit models…"): straight to its page, once.
  useEffect(() => {
    if (focus === null) return;
    if (focus !== "") {
      opener.current = { name: focus, via: "row" };
      setOpen(focus);
    }
    app.set({ settingsFocus: null });
  }, [focus, app]);

  if (needs_pairing(machine)) return <p className="text-muted-foreground">Pair {machine.name} again to change its agents.</p>;
  // A failed read again (as after a save not answered in time) leaves the view read before in
  // place: the open page, its unsaved changes and what the save said stay. The list says the read
  // failed below its records, which may be out of date.
  if (settings.error && !settings.view) return <p className="text-danger">{read_error_text(settings.error, machine.name)}</p>;
  if (settings.loading) return <Spinner />;

  const view = settings.view;
  const statuses = agent_statuses(health.data?.agents, view);
  const can_open = (name: string) => !!view?.agents?.[name] || has_options(statuses.get(name));

  if (open !== null && can_open(open)) {
    return (
      <AgentPage
        machine={machine}
        name={open}
        status={statuses.get(open)}
        maintenance={maintenance}
        settings={settings}
        onBack={show_list}
        headingRef={arriving.current === "page" ? arrived : undefined}
      />
    );
  }
  return (
    <AgentList
      machine={machine}
      view={view}
      statuses={statuses}
      maintenance={maintenance}
      settings={settings}
      canOpen={can_open}
      onOpen={show_page}
      returnTo={arriving.current === "page" ? null : arriving.current}
      onReturned={arrived}
    />
  );
}

/** How an agent's page was opened: its row's button or its settings icon. */
type Opener = "row" | "icon";
type OpenedBy = { name: string; via: Opener };
/** Where the focus goes as the list or a page shows: the page's heading, or the control on the list. */
type Arrival = "page" | OpenedBy;

function AgentList({
  machine,
  view,
  statuses,
  maintenance,
  settings,
  canOpen,
  onOpen,
  returnTo,
  onReturned,
}: {
  machine: Machine;
  view: SettingsView | undefined;
  statuses: Map<string, AgentStatus>;
  maintenance: ComputerMaintenance;
  settings: ComputerSettings;
  canOpen: (name: string) => boolean;
  onOpen: (name: string, via: Opener) => void;
  /** The control to focus as the list shows again, and the ref that focuses it. */
  returnTo: OpenedBy | null;
  onReturned: (node: HTMLElement | null) => void;
}) {
  const back = (name: string, via: Opener) => (returnTo?.name === name && returnTo.via === via ? onReturned : undefined);
  const [defaultError, setDefaultError] = useState("");
  // The default agent chosen while its save runs. Meanwhile the list shows it and waits: a second
  // choice would be sent on the revision the first one replaces, and refused as another device's.
  const [choosing, setChoosing] = useState<string | null>(null);
  const { inForce, chosen } = runner_lists(maintenance.config, statuses);
  const switchable = may_change(maintenance.config, "runners");
  // While a change is saved the list shown is not yet the one saved: the next switch waits for it,
  // keeping the focus meanwhile.
  const waiting = maintenance.saving;
  const names = [...Object.keys(view?.agents ?? {})];
  for (const name of statuses.keys()) if (!names.includes(name)) names.push(name);
  const label = (name: string) => label_of(name, view?.agents?.[name], statuses.get(name));
  const toInstall = [...statuses.values()].filter((s) => s.state === "missing" && s.install);

  const record = view?.settings;
  const current = record?.defaultAgent ?? "";
  const defaults = Object.keys(view?.agents ?? {}).filter((n) => chosen.includes(n));
  if (current && !defaults.includes(current)) defaults.push(current);
  const choose_default = async (name: string) => {
    if (!record || settings.saving) return;
    setChoosing(name);
    try {
      setDefaultError(await settings.save({ ...record, defaultAgent: name }));
    } finally {
      setChoosing(null);
    }
  };

  return (
    <div className="flex flex-col gap-5">
      <FooterSection title="Agents" footer={maintenance.supported ? undefined : `Update qeld on ${machine.name} to turn agents on or off here.`}>
        {names.map((name) => {
          const status = statuses.get(name);
          const openable = canOpen(name);
          const state = switch_state(name, chosen, inForce, status);
          const on = chosen.includes(name);
          const toggle = (next: boolean) => {
            const list = switched(chosen, name, next);
            if (list) void maintenance.save({ runners: list });
          };
          return (
            <div key={name} data-agent={name} className="flex min-h-12 items-center gap-3 px-3 py-2">
              <AgentBadge runner={name} />
              <button
                type="button"
                ref={back(name, "row")}
                disabled={!openable}
                onClick={() => onOpen(name, "row")}
                className="flex min-w-0 flex-1 flex-col text-left disabled:cursor-default"
              >
                <span className="font-medium">{label(name)}</span>
                <span className="truncate text-[12px] text-muted-foreground">
                  {agent_summary(record?.agents?.[name], view?.agents?.[name], status)}
                </span>
              </button>
              <span className={cn("shrink-0 text-[12px]", TONE[state.tone])}>{state.text}</span>
              <Switch
                label={`${label(name)} on`}
                checked={on}
                disabled={!switchable || (!on && status?.state === "missing")}
                busy={waiting}
                onCheckedChange={toggle}
              />
              {openable && (
                <IconButton ref={back(name, "icon")} label={`${label(name)} settings`} size="icon-sm" icon={<Settings2 size={15} />} onClick={() => onOpen(name, "icon")} />
              )}
            </div>
          );
        })}
      </FooterSection>
      {toInstall.map((status) => (
        <Section key={status.name} title={`Install ${label(status.name)}`}>
          <div className="flex items-center gap-2 px-3 py-2">
            <code className="flex-1 truncate rounded-md bg-code px-2.5 py-1.5 font-mono text-[12px]">{status.install}</code>
            <IconButton
              label="Copy"
              size="icon-sm"
              icon={<Copy size={14} />}
              onClick={() => void copy_text(status.install ?? "")}
            />
          </div>
        </Section>
      ))}
      {record && (
        <Section title="New chats">
          <Row label="Default agent" detail={defaultError ? <span className="text-danger">{defaultError}</span> : undefined}>
            <Select aria-label="Default agent" value={choosing ?? current} busy={choosing !== null || settings.saving} onChange={(e) => void choose_default(e.target.value)}>
              {/* Without a default among them the select would show the first agent, and choosing it would change nothing. */}
              {!defaults.includes(current) && <option value={current} disabled />}
              {defaults.map((name) => (
                <option key={name} value={name}>
                  {label(name)}
                </option>
              ))}
            </Select>
          </Row>
        </Section>
      )}
      <MaintenanceFooter machine={machine} maintenance={maintenance} readError={settings.error ? read_error_text(settings.error, machine.name) : ""} />
    </div>
  );
}
