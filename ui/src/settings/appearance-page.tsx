import type { KeyboardEvent } from "react";
import { cn } from "../components/cn";
import { Segmented } from "../components/segmented";
import { Switch } from "../components/switch";
import { useApp, useAppStore } from "../frame/context";
import { shortcut_label } from "../frame/shortcut";
import type { PerComputer, TextSize, Theme } from "../stores/app-state";
import { PageTitle, Row, Section } from "./parts";

const THEMES: { value: Theme; label: string; preview: string }[] = [
  { value: "system", label: "System", preview: "linear-gradient(90deg, #fff 50%, #0b0c0f 50%)" },
  { value: "light", label: "Light", preview: "#fff" },
  { value: "dark", label: "Dark", preview: "#0b0c0f" },
];

const STEPS: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

/** The arrow keys of a radio group: the next or previous theme, wrapping, is chosen and focused. */
function move_theme(e: KeyboardEvent<HTMLDivElement>, theme: Theme, choose: (next: Theme) => void): void {
  const step = STEPS[e.key];
  if (step === undefined || e.altKey || e.ctrlKey || e.metaKey) return;
  e.preventDefault();
  const at = THEMES.findIndex((t) => t.value === theme);
  const next = THEMES[(Math.max(at, 0) + step + THEMES.length) % THEMES.length].value;
  choose(next);
  e.currentTarget.querySelector<HTMLElement>(`[data-theme="${next}"]`)?.focus();
}

export function AppearancePage() {
  const app = useAppStore();
  const theme = useApp((s) => s.theme);
  const textSize = useApp((s) => s.textSize);
  const perComputer = useApp((s) => s.perComputer);
  const stepsOpen = useApp((s) => s.stepsOpen);
  const previewOpen = useApp((s) => s.previewOpen);
  return (
    <div className="flex flex-col gap-5">
      <PageTitle>Appearance</PageTitle>
      <Section title="Theme">
        <div role="radiogroup" aria-label="Theme" className="flex gap-3 p-3" onKeyDown={(e) => move_theme(e, theme, (next) => app.set({ theme: next }))}>
          {THEMES.map((t) => (
            <button
              key={t.value}
              type="button"
              role="radio"
              aria-checked={theme === t.value}
              tabIndex={theme === t.value || !THEMES.some((o) => o.value === theme) ? 0 : -1}
              data-theme={t.value}
              onClick={() => app.set({ theme: t.value })}
              className={cn("flex flex-col items-center gap-1.5 rounded-lg p-1.5", theme === t.value ? "text-foreground" : "text-muted-foreground")}
            >
              <span
                aria-hidden
                className={cn("h-14 w-24 rounded-md border", theme === t.value ? "border-accent ring-2 ring-ring" : "border-border")}
                style={{ background: t.preview }}
              />
              {t.label}
            </button>
          ))}
        </div>
      </Section>
      <Section title="Layout">
        <Row label="Text size">
          <Segmented<TextSize>
            label="Text size"
            value={textSize}
            onChange={(v) => app.set({ textSize: v })}
            options={[
              { value: "small", label: "Small" },
              { value: "default", label: "Default" },
              { value: "large", label: "Large" },
            ]}
          />
        </Row>
        <Row label="Conversations per computer" detail="In the sidebar, before Show more">
          <Segmented<string>
            label="Conversations per computer"
            value={String(perComputer)}
            onChange={(v) => app.set({ perComputer: Number(v) as PerComputer })}
            options={[3, 5, 10].map((n) => ({ value: String(n), label: String(n) }))}
          />
        </Row>
        <Row label="Agent steps in replies">
          <Segmented<string>
            label="Agent steps in replies"
            value={stepsOpen ? "unfolded" : "folded"}
            onChange={(v) => app.set({ stepsOpen: v === "unfolded" })}
            options={[
              { value: "folded", label: "Folded" },
              { value: "unfolded", label: "Unfolded" },
            ]}
          />
        </Row>
        <Row label="Side panel" detail={shortcut_label("B", true)}>
          <Switch label="Show the side panel" checked={previewOpen} onCheckedChange={() => app.togglePreview()} />
        </Row>
      </Section>
    </div>
  );
}
