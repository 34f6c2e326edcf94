import { Pencil } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Button } from "../components/button";
import { useFocusReturn } from "../components/focus-return";
import { IconButton } from "../components/icon-button";
import { Segmented } from "../components/segmented";
import { Select } from "../components/select";
import { Switch } from "../components/switch";
import { TextField } from "../components/text-field";
import type { ComputerMaintenance } from "../computer-settings/maintenance";
import { Row } from "../settings/parts";
import { has_options, may_change, option_input, option_row, type AgentOption, type AgentStatus } from "./rules";

// The agent's program settings. They live in the daemon's configuration and are saved at once.

const MAX_SEGMENTS = 3;

/** A row whose value is changed in a field that opens in its place. */
function EditableRow({
  label,
  detail,
  buttonLabel,
  disabled,
  busy,
  initial,
  numeric,
  onSave,
}: {
  label: string;
  detail: ReactNode;
  buttonLabel: string;
  disabled: boolean;
  /** Another configuration change is being saved: the button keeps its focus but waits. */
  busy: boolean;
  initial: string;
  numeric?: boolean;
  /** Gives true when saved; the field then closes. */
  onSave: (text: string) => Promise<boolean>;
}) {
  const [text, setText] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // The field goes away when it closes; the focus goes back to the button that opened it when it
  // was in the field.
  const focus = useFocusReturn<HTMLDivElement>();
  const close = () => {
    focus.closing();
    setText(null);
  };
  if (text === null) {
    return (
      <Row label={label} detail={detail}>
        <IconButton
          ref={focus.opener}
          label={buttonLabel}
          size="icon-sm"
          icon={<Pencil size={14} />}
          disabled={disabled}
          busy={busy}
          onClick={() => setText(initial)}
        />
      </Row>
    );
  }
  const valid = !numeric || text.trim() === "" || Number.isFinite(Number(text.trim()));
  const save = async () => {
    setSaving(true);
    const ok = await onSave(text);
    setSaving(false);
    if (ok) close();
  };
  return (
    <div ref={focus.field} className="flex flex-col gap-2 px-3 py-2">
      <span>{label}</span>
      <div className="flex items-center gap-2">
        <TextField
          autoFocus
          aria-label={label}
          value={text}
          inputMode={numeric ? "decimal" : undefined}
          spellCheck={false}
          className="font-mono"
          data-own-escape
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              close();
            } else if (e.key === "Enter" && valid && !saving) {
              e.preventDefault();
              void save();
            }
          }}
        />
        <Button size="sm" disabled={!valid} busy={saving} onClick={() => void save()}>
          Save
        </Button>
        <Button size="sm" variant="secondary" onClick={close}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

const value_text = (value: unknown) =>
  value === undefined || value === null || value === "" ? "Not set" : <span className="font-mono">{String(value)}</span>;

function OptionRow({ agent, option, maintenance }: { agent: string; option: AgentOption; maintenance: ComputerMaintenance }) {
  const row = option_row(maintenance.config, agent, option);
  const { key, value, help } = row;
  // One configuration change at a time: the next is made on the answer to this one. Meanwhile the
  // controls wait but keep the focus, so a keyboard user stays where the change was made.
  const changeable = row.changeable;
  const busy = maintenance.saving;
  const save = (next: unknown) => maintenance.save({ [key]: next });
  if (option.type === "bool") {
    return (
      <Row label={option.label} detail={help || undefined}>
        <Switch label={option.label} checked={value === true} disabled={!changeable} busy={busy} onCheckedChange={(on) => void save(on)} />
      </Row>
    );
  }
  const choices = option.choices ?? [];
  if (option.type === "choice" && choices.length > 0) {
    const current = String(value ?? "");
    return (
      <Row label={option.label} detail={help || undefined}>
        {choices.length <= MAX_SEGMENTS ? (
          <Segmented
            label={option.label}
            value={current}
            disabled={!changeable}
            busy={busy}
            options={choices.map((c) => ({ value: c.value, label: c.label }))}
            onChange={(next) => changeable && void save(next)}
          />
        ) : (
          <Select
            aria-label={option.label}
            className="max-w-64"
            value={current}
            disabled={!changeable}
            busy={busy}
            onChange={(e) => changeable && void save(e.target.value)}
          >
            {/* A value no choice names would otherwise show as the first choice, which then could not be chosen. */}
            {!choices.some((c) => c.value === current) && <option value={current} disabled />}
            {choices.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </Select>
        )}
      </Row>
    );
  }
  return (
    <EditableRow
      label={option.label}
      detail={
        <>
          {help && `${help} `}
          {value_text(value)}
        </>
      }
      buttonLabel={`Change ${option.label.toLowerCase()}`}
      disabled={!changeable}
      busy={busy}
      initial={value === undefined || value === null ? "" : String(value)}
      numeric={option.type === "number"}
      onSave={(text) => save(option_input(option.type, text))}
    />
  );
}

/** The rows of the Program section: the agent's options, or its program path (and Claude's sources). */
export function ProgramRows({ name, status, maintenance }: { name: string; status: AgentStatus | undefined; maintenance: ComputerMaintenance }) {
  const config = maintenance.config;
  if (has_options(status)) {
    return (
      <>
        {status.options.map((option) => (
          <OptionRow key={option.key} agent={name} option={option} maintenance={maintenance} />
        ))}
      </>
    );
  }
  const binKey = `${name}Bin`;
  const configured = config?.values?.[binKey];
  const effective = config?.effective?.[binKey];
  const shown = typeof effective === "string" && effective ? effective : status?.bin || "";
  const sources = config?.effective?.claudeSettingSources === "all" ? "all" : "project";
  const sourcesChangeable = may_change(config, "claudeSettingSources");
  return (
    <>
      <EditableRow
        label="Program"
        detail={shown ? <span className="font-mono">{shown}</span> : "Not found"}
        buttonLabel="Change program"
        disabled={!may_change(config, binKey)}
        busy={maintenance.saving}
        initial={typeof configured === "string" && configured ? configured : shown}
        onSave={(text) => maintenance.save({ [binKey]: text.trim() === "" ? null : text.trim() })}
      />
      {name === "claude" && (
        <Row label="Claude settings it loads" detail="Your personal ~/.claude settings, or only the project's">
          <Segmented
            label="Claude settings it loads"
            value={sources}
            disabled={!sourcesChangeable}
            busy={maintenance.saving}
            options={[
              { value: "project", label: "Project" },
              { value: "all", label: "All" },
            ]}
            onChange={(next) => sourcesChangeable && void maintenance.save({ claudeSettingSources: next })}
          />
        </Row>
      )}
    </>
  );
}
