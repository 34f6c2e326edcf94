import { ArrowLeft, Check, Plus, X } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { AgentBadge } from "../badges/badges";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { IconButton } from "../components/icon-button";
import { Segmented } from "../components/segmented";
import { Spinner } from "../components/spinner";
import { TextField } from "../components/text-field";
import type { ComputerMaintenance } from "../computer-settings/maintenance";
import { Row, Section } from "../settings/parts";
import type { Machine } from "../stores/app-state";
import { FooterSection, MaintenanceFooter, TONE } from "./footer";
import type { ComputerSettings } from "./computer-settings";
import { ProgramRows } from "./program-rows";
import {
  agent_default,
  agent_state_label,
  check_model_id,
  label_of,
  newly_bypassed,
  no_models_text,
  without_model,
  type AgentInfo,
  type AgentPrefs,
  type AgentStatus,
  type SettingsRecord,
} from "./rules";

type SaveStatus = { kind: "idle" | "confirm" | "saving" | "saved" } | { kind: "error"; text: string };

const SAVED_MS = 1500;
const SELECT = "h-8 max-w-64 rounded-md border border-border bg-background px-2 text-[13px]";

/** One agent: the models and defaults new chats get, its permissions, and its program settings. */
export function AgentPage({
  machine,
  name,
  status,
  maintenance,
  settings,
  onBack,
  headingRef,
}: {
  machine: Machine;
  name: string;
  status: AgentStatus | undefined;
  maintenance: ComputerMaintenance;
  settings: ComputerSettings;
  onBack: () => void;
  /** Given when the page is to take the focus as it shows. */
  headingRef?: (node: HTMLElement | null) => void;
}) {
  const info = settings.view?.agents?.[name];
  const label = label_of(name, info, status);
  const state = agent_state_label(status);
  const prefsShown = !!settings.view?.settings?.agents?.[name] && !!info;

  return (
    <div className="flex flex-col gap-5">
      <header className="flex items-center gap-3">
        <IconButton label="All agents" size="icon-sm" icon={<ArrowLeft size={16} />} onClick={onBack} />
        <AgentBadge runner={name} />
        <div className="flex min-w-0 flex-col">
          <h3 ref={headingRef} tabIndex={-1} className="text-[14px] font-semibold">
            {label}
          </h3>
          {state && (
            <span className="text-[12px] text-muted-foreground">
              {state}
              {status?.version ? ` · ${status.version}` : ""}
            </span>
          )}
        </div>
      </header>
      {prefsShown && info ? (
        <Preferences machine={machine} name={name} label={label} info={info} settings={settings} />
      ) : (
        <p className="text-muted-foreground">Turn {label} on to choose its models and permissions.</p>
      )}
      <FooterSection
        title="Program"
        footer={
          !maintenance.supported
            ? `Update qeld on ${machine.name} to change these here.`
            : status?.protocol === "acp"
              ? `${label} is connected through the Agent Client Protocol.`
              : undefined
        }
      >
        <ProgramRows name={name} status={status} maintenance={maintenance} />
        {status?.detail && (
          <Row label="Check" detail={status.detail}>
            <span className={cn("text-[12px]", status.state === "ready" ? TONE.success : TONE.warning)}>{state}</span>
          </Row>
        )}
      </FooterSection>
      <MaintenanceFooter machine={machine} maintenance={maintenance} />
    </div>
  );
}

/** The agent's part of the settings, edited on a working copy and sent with "Save". */
function Preferences({
  machine,
  name,
  label,
  info,
  settings,
}: {
  machine: Machine;
  name: string;
  label: string;
  info: AgentInfo;
  settings: ComputerSettings;
}) {
  const saved = settings.view?.settings as SettingsRecord;
  const [working, setWorking] = useState<SettingsRecord>(() => structuredClone(saved));
  const [modelText, setModelText] = useState("");
  const [status, setStatus] = useState<SaveStatus>({ kind: "idle" });
  const saveButton = useRef<HTMLButtonElement>(null);

  // The working copy follows the saved settings whenever another save moves their revision.
  useEffect(() => setWorking(structuredClone(saved)), [saved.rev]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (status.kind !== "saved") return;
    const timer = setTimeout(() => setStatus({ kind: "idle" }), SAVED_MS);
    return () => clearTimeout(timer);
  }, [status.kind]);

  const prefs = working.agents?.[name] as AgentPrefs;
  const dirty = JSON.stringify(working) !== JSON.stringify(saved);
  const change = (next: Partial<AgentPrefs> | ((p: AgentPrefs) => AgentPrefs)) =>
    setWorking((w) => {
      const current = w.agents![name];
      return { ...w, agents: { ...w.agents, [name]: typeof next === "function" ? next(current) : { ...current, ...next } } };
    });

  const add_model = () => {
    const checked = check_model_id(modelText);
    if ("error" in checked) return setStatus({ kind: "error", text: checked.error });
    if (status.kind === "error") setStatus({ kind: "idle" });
    if (prefs.models.includes(checked.id)) return;
    change({ models: [...prefs.models, checked.id] });
    setModelText("");
  };
  // A save of this computer's preferences is not over, this page's own or one made from another
  // view or before this page was left: made now, this one would go on the revision it replaces.
  const held = settings.saving;
  const send = async () => {
    if (held) return;
    setStatus({ kind: "saving" });
    const error = await settings.save(working);
    setStatus(error ? { kind: "error", text: error } : { kind: "saved" });
  };
  const save = () => {
    if (newly_bypassed(saved, working).length > 0) setStatus({ kind: "confirm" });
    else void send();
  };
  // The question goes with its answer: the focus goes back to "Save", which asked it.
  const answer = (allowed: boolean) => {
    saveButton.current?.focus();
    if (allowed) void send();
    else setStatus({ kind: "idle" });
  };

  const pending = held || status.kind === "saving" || status.kind === "saved";
  const suggestions = (info.agentModels ?? []).filter((m) => !prefs.models.includes(m));
  const bypassed = newly_bypassed(saved, working);
  const on_key = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing && modelText.trim() !== "") {
      e.preventDefault();
      add_model();
    }
  };

  return (
    <>
      <FooterSection title="Models" footer="New chats start with these; each chat keeps its own.">
        <div className="flex flex-col gap-2 px-3 py-2.5">
          {prefs.models.length > 0 ? (
            <ul aria-label="Models offered" className="flex flex-wrap gap-1.5">
              {prefs.models.map((model) => (
                <li key={model} className="inline-flex items-center gap-1 rounded-full border border-border bg-muted py-0.5 pr-0.5 pl-2.5 font-mono text-[12px]">
                  {model}
                  <IconButton label={`Remove ${model}`} size="icon-sm" className="h-5 w-5" icon={<X size={12} />} onClick={() => change((p) => without_model(p, model))} />
                </li>
              ))}
            </ul>
          ) : (
            <p className="text-[12px] text-muted-foreground">{no_models_text(label, info, prefs.models)}</p>
          )}
          <div className="flex items-center gap-2">
            <TextField
              aria-label="Model ID"
              placeholder="Model ID"
              list={`models-${name}`}
              value={modelText}
              spellCheck={false}
              autoCapitalize="off"
              className="font-mono"
              onChange={(e) => setModelText(e.target.value)}
              onKeyDown={on_key}
            />
            <datalist id={`models-${name}`}>
              {suggestions.map((m) => (
                <option key={m} value={m} />
              ))}
            </datalist>
            <IconButton label="Add model" variant="secondary" size="icon-sm" icon={<Plus size={15} />} disabled={modelText.trim() === ""} onClick={add_model} />
          </div>
        </div>
      </FooterSection>
      <Section title="Defaults">
        <Row label="Default model">
          <select aria-label="Default model" className={SELECT} value={prefs.defaultModel} onChange={(e) => change({ defaultModel: e.target.value })}>
            <option value="">{agent_default(info.agentDefaultModel)}</option>
            {/* A default the list does not name would otherwise show as the agent's own default. */}
            {unlisted(prefs.defaultModel, prefs.models) && <option value={prefs.defaultModel}>{prefs.defaultModel}</option>}
            {prefs.models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </Row>
        {(info.efforts ?? []).length > 0 && (
          <Row label="Default effort">
            <select aria-label="Default effort" className={SELECT} value={prefs.defaultEffort} onChange={(e) => change({ defaultEffort: e.target.value })}>
              <option value="">{agent_default(info.agentDefaultEffort)}</option>
              {unlisted(prefs.defaultEffort, info.efforts!) && <option value={prefs.defaultEffort}>{prefs.defaultEffort}</option>}
              {info.efforts!.map((effort) => (
                <option key={effort} value={effort}>
                  {effort}
                </option>
              ))}
            </select>
          </Row>
        )}
      </Section>
      <Section title="Permissions">
        {info.approvals === false ? (
          <Row label="Commands and file edits" detail={`${label} decides on its own and cannot ask you first.`}>
            <span className="text-[12px] text-muted-foreground">Runs without asking</span>
          </Row>
        ) : (
          <Row label="Commands and file edits">
            <Segmented
              label="Permissions"
              // Any other value selects neither, so both stay choosable.
              value={prefs.permissions}
              options={[
                { value: "approve", label: "Ask first" },
                { value: "bypass", label: "Run without asking" },
              ]}
              onChange={(permissions) => change({ permissions })}
            />
          </Row>
        )}
      </Section>
      {status.kind === "confirm" && (
        <div role="alertdialog" aria-label="Confirm permissions" className="flex flex-col gap-2 rounded-lg border border-warning/40 bg-warning/10 p-3">
          <p className="text-warning">
            {bypassed.map((n) => label_of(n, settings.view?.agents?.[n], undefined)).join(", ")} will run commands and edit files on {machine.name} without asking you first.
          </p>
          <div className="flex justify-end gap-2">
            <Button size="sm" variant="secondary" onClick={() => answer(false)}>
              Cancel
            </Button>
            <Button size="sm" autoFocus onClick={() => answer(true)}>
              Allow and save
            </Button>
          </div>
        </div>
      )}
      <div className="flex items-center justify-end gap-2">
        {status.kind === "error" && (
          <p role="alert" className="mr-auto text-[12px] text-danger">
            {status.text}
          </p>
        )}
        {status.kind === "saved" && (
          <span role="status" className="mr-auto inline-flex items-center gap-1 text-[12px] text-success">
            <Check size={13} aria-hidden /> Saved
          </span>
        )}
        <Button variant="secondary" disabled={!dirty} onClick={() => {
          setWorking(structuredClone(saved));
          setStatus({ kind: "idle" });
        }}>
          Discard
        </Button>
        {/* With nothing to save, or a save under way, "Save" reads as unavailable but keeps the focus
            it may have: disabled, it would drop the focus of a press from the keyboard to the page
            once the save is over. */}
        <Button ref={saveButton} busy={pending || !dirty} onClick={save}>
          {status.kind === "saving" || held ? (
            <>
              <Spinner /> Saving…
            </>
          ) : (
            "Save"
          )}
        </Button>
      </div>
    </>
  );
}

/** A current value that is set but not among the entries of its list. */
const unlisted = (value: string, entries: readonly string[]) => value !== "" && !entries.includes(value);
