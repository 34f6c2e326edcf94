import { ChevronDown } from "lucide-react";
import type { ReactNode } from "react";
import { AgentBadge } from "../badges/badges";
import type { Health } from "../daemon/health";
import { useAppStore } from "../frame/context";
import { Menu, MenuChoice, MenuContent, MenuItem, MenuLabel, MenuSeparator, MenuTrigger } from "../components/menu";
import { Tooltip } from "../components/tooltip";
import { runner_label, type TurnChoices } from "./choices";
import type { ComposerStore } from "./port";

const CHIP =
  "inline-flex h-7 max-w-52 items-center gap-1.5 rounded-full px-2.5 text-[12px] font-medium text-muted-foreground hover:bg-muted hover:text-foreground data-[state=open]:bg-muted";

function Chip({ label, children }: { label: string; children: ReactNode }) {
  return (
    <MenuTrigger aria-label={label} className={CHIP}>
      {children}
      <ChevronDown size={12} aria-hidden className="shrink-0 opacity-70" />
    </MenuTrigger>
  );
}

/** Agent, model and reasoning effort of the turn to be sent. */
export function TurnToolbar({
  store,
  machineId,
  health,
  choices,
  open,
}: {
  store: ComposerStore;
  machineId: string;
  health: Health | null | undefined;
  choices: TurnChoices;
  open: boolean;
}) {
  const app = useAppStore();
  const { runner, runnerName, available } = choices;
  const label = runnerName ? runner_label(runner, runnerName) : "Agent";
  const runnerCount = health?.runners?.length ?? 0;

  function choose(field: "model" | "effort", value: string) {
    if (open && store.sessionId) void store.patchSession(store.sessionId, { [field]: value });
    else app.setTurnPrefs(choices.prefsKey, { [field]: value });
  }

  const models = [...(runner?.models ?? [])];
  if (choices.model && !models.includes(choices.model)) models.push(choices.model);
  const efforts = runner?.efforts ?? [];

  return (
    <div className="flex min-w-0 items-center gap-0.5">
      {!open && available.length > 1 && (
        <Menu>
          <Chip label="Agent">
            {runnerName && <AgentBadge runner={runnerName} size="small" />}
            <span className="truncate">{label}</span>
          </Chip>
          <MenuContent>
            <MenuLabel>Agent for this chat</MenuLabel>
            {available.map((r) => (
              <MenuChoice key={r.name} checked={r.name === runnerName} onSelect={() => app.setTurnPrefs(machineId, { runner: r.name })}>
                <AgentBadge runner={r.name} size="small" />
                {runner_label(r, r.name)}
              </MenuChoice>
            ))}
          </MenuContent>
        </Menu>
      )}
      {open && runnerCount > 1 && (
        <Tooltip content="A conversation keeps its agent. Start a new chat to switch.">
          <span className="inline-flex h-7 items-center gap-1.5 px-2 text-[12px] font-medium text-muted-foreground">
            <AgentBadge runner={runnerName} size="small" />
            {label}
          </span>
        </Tooltip>
      )}
      {choices.choicesShown && (
        <ChoiceMenu
          label="Model"
          value={choices.model}
          fallback="Default model"
          defaultValue={runner?.defaultModel}
          values={models}
          onChoose={(v) => choose("model", v)}
        >
          <MenuSeparator />
          <MenuItem onSelect={() => app.openSettings("computer", machineId, runnerName)}>Edit models…</MenuItem>
        </ChoiceMenu>
      )}
      {choices.choicesShown && (efforts.length > 0 || choices.effort) && (
        <ChoiceMenu
          label="Reasoning effort"
          value={choices.effort}
          fallback="Default effort"
          defaultValue={runner?.defaultEffort}
          values={efforts}
          onChoose={(v) => choose("effort", v)}
        />
      )}
    </div>
  );
}

/** A menu of one turn choice: the default first ("" chooses it), then the offered values. */
function ChoiceMenu({
  label,
  value,
  fallback,
  defaultValue,
  values,
  onChoose,
  children,
}: {
  label: string;
  value: string;
  fallback: string;
  defaultValue?: string;
  values: readonly string[];
  onChoose: (value: string) => void;
  children?: ReactNode;
}) {
  return (
    <Menu>
      <Chip label={label}>
        <span className="truncate">{value || fallback}</span>
      </Chip>
      <MenuContent>
        <MenuChoice checked={!value} onSelect={() => onChoose("")}>
          {defaultValue ? `Default (${defaultValue})` : fallback}
        </MenuChoice>
        {values.map((v) => (
          <MenuChoice key={v} checked={v === value} onSelect={() => onChoose(v)}>
            {v}
          </MenuChoice>
        ))}
        {children}
      </MenuContent>
    </Menu>
  );
}
