import { useState, type ReactNode } from "react";
import { Check } from "lucide-react";
import { Button } from "../components/button";
import { Switch } from "../components/switch";
import { useApp, useAppStore } from "../frame/context";
import { ComputerIcon } from "../computer-settings/computer-icon";
import type { NotifyPrefs } from "../stores/app-state";
import { own } from "../stores/records";
import { Spinner } from "../components/spinner";
import {
  ASKS_AT_NEXT_START,
  DENIED_BY_APP,
  DENIED_BY_SYSTEM,
  ask_permission,
  forget_refusal,
  notification_permission,
  notifications_supported,
  refusal_kept_by_app,
  type Permission,
} from "./permission";

function Row({ title, detail, children }: { title: ReactNode; detail?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex items-center gap-3 py-2">
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="text-[13px]">{title}</span>
        {detail && <span className="text-[12px] text-muted-foreground">{detail}</span>}
      </div>
      {children}
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col border-b border-border py-2 last:border-b-0">
      <h3 className="text-[11px] font-medium text-muted-foreground">{title}</h3>
      {children}
    </section>
  );
}

const KINDS = [
  ["needs", "An agent needs you"],
  ["done", "A conversation finishes"],
  ["failed", "A conversation fails"],
] as const;

/** Settings › Notifications: when Qel tells the user about their conversations, and how. */
export function NotificationsPage() {
  const app = useAppStore();
  const notify = useApp((s) => s.notify);
  const machines = useApp((s) => s.machines);
  const [permission, setPermission] = useState<Permission>(notification_permission);
  // Kept by the app store, not here: the page is shown anew at every opening of the settings.
  const forgotten = useApp((s) => s.refusalForgotten);
  const [forgetting, setForgetting] = useState(false);
  const [forgetError, setForgetError] = useState("");
  const kept = refusal_kept_by_app();
  const forget = () => {
    setForgetting(true);
    setForgetError("");
    // The program answers once the choice is written; a failed write says why.
    void forget_refusal()
      .then(
        () => app.set({ refusalForgotten: true }),
        (error: unknown) => setForgetError(error instanceof Error ? error.message : String(error)),
      )
      .finally(() => setForgetting(false));
  };
  const denied_text = !kept ? DENIED_BY_SYSTEM : forgotten ? ASKS_AT_NEXT_START : DENIED_BY_APP;
  const denied_detail = forgetError ? (
    <>
      {denied_text}
      <span role="alert" className="block text-danger">
        {forgetError}
      </span>
    </>
  ) : (
    denied_text
  );
  const change = (partial: Partial<NotifyPrefs>) => app.set({ notify: { ...app.state.notify, ...partial } });
  const toggle = (key: keyof Omit<NotifyPrefs, "computers">, label: string) => (
    <Row title={label}>
      <Switch label={label} checked={notify[key]} onCheckedChange={(on) => change({ [key]: on })} />
    </Row>
  );
  return (
    <div className="flex flex-col">
      <Section title="System notifications">
        <Row title="System notifications" detail={permission === "denied" ? denied_detail : undefined}>
          {permission === "granted" ? (
            <span className="inline-flex items-center text-[13px] text-success">
              <Check size={14} aria-hidden /> Allowed
            </span>
          ) : permission === "denied" && kept && notifications_supported() && !forgotten ? (
            <Button size="sm" variant="secondary" disabled={forgetting} onClick={forget}>
              {forgetting && <Spinner size={12} />}
              Ask again
            </Button>
          ) : (
            <Button size="sm" variant="secondary" disabled={!notifications_supported() || permission === "denied"} onClick={() => void ask_permission().then(setPermission)}>
              Allow…
            </Button>
          )}
        </Row>
      </Section>
      <Section title="Tell me when">{KINDS.map(([key, label]) => <div key={key}>{toggle(key, label)}</div>)}</Section>
      <Section title="Per computer">
        {machines.length === 0 && <Row title="No computers yet" />}
        {machines.map((m) => (
          <Row
            key={m.id}
            title={
              <span className="inline-flex items-center gap-1.5">
                <ComputerIcon machine={m} size={13} />
                {m.name}
              </span>
            }
          >
            <select
              aria-label={`Notifications from ${m.name}`}
              value={own(notify.computers, m.id) ?? "all"}
              onChange={(e) => change({ computers: { ...app.state.notify.computers, [m.id]: e.target.value as "all" | "needs" } })}
              className="h-7 rounded-md border border-border bg-background px-2 text-[12px]"
            >
              <option value="all">Everything</option>
              <option value="needs">Only when it needs me</option>
            </select>
          </Row>
        ))}
      </Section>
      <Section title="Delivery">
        {toggle("sound", "Play a sound")}
        {toggle("background", "Only while Qel is in the background")}
      </Section>
    </div>
  );
}
