import { useEffect, useRef, useState } from "react";
import { toast } from "../components/toaster";
import { Dialog } from "../components/dialog";
import { Button } from "../components/button";
import { Spinner } from "../components/spinner";
import { handle_problem, HANDLE_MAX, normalise_handle, suggest_handle } from "./handles";
import type { ComposerSession } from "./port";

export interface HandleTarget {
  readonly sessions: readonly ComposerSession[];
  setHandle(id: string, handle: string, take: boolean): Promise<string>;
}

const TAKEN_ELSEWHERE = "belongs to another conversation";
const HINT = "Lowercase letters, digits and -. Unique on each computer.";

/** The line under the field: what is wrong with the handle (an empty one too), else the last attempt's error, else the hint. */
export function handle_field_line(value: string, error: string): { text: string; danger: boolean } {
  const problem = handle_problem(value) || error;
  return problem ? { text: problem, danger: true } : { text: HINT, danger: false };
}

/** Gives a conversation's agent a handle, changes, moves or removes it. */
export function HandleDialog({
  session,
  store,
  onClose,
}: {
  session: ComposerSession | null;
  store: HandleTarget;
  onClose: () => void;
}) {
  const [value, setValue] = useState("");
  const [error, setError] = useState("");
  const [refused, setRefused] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  const others = session ? store.sessions.filter((s) => s.id !== session.id) : [];
  const suggestion = session ? suggest_handle(session.title ?? "", others.map((s) => s.handle).filter((h): h is string => !!h)) : null;

  useEffect(() => {
    if (!session) return;
    setValue(session.handle || suggestion || "");
    setError("");
    setRefused(null);
    requestAnimationFrame(() => field.current?.select());
  }, [session?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!session) return null;
  const current = session.handle ?? "";
  const valid = handle_problem(value) === "";
  const line = handle_field_line(value, error);
  const holder = valid ? others.find((s) => s.handle === value) : undefined;
  const move = valid && (!!holder || refused === value);
  const shown = valid ? value : "handle";

  async function submit(handle: string, take: boolean) {
    if (!session) return;
    setBusy(true);
    setError("");
    const failure = await store.setHandle(session.id, handle, take);
    setBusy(false);
    if (failure === "") {
      onClose();
      toast(handle === "" ? `Removed @${current}` : take ? `Moved @${handle} to this conversation` : `This agent is now @${handle}`);
      return;
    }
    if (failure.includes(TAKEN_ELSEWHERE) && handle !== "") return setRefused(handle);
    setError(failure);
  }

  const enabled = valid && value !== current && !busy;
  const title = current ? "Change handle" : "Give this agent a handle";
  return (
    <Dialog
      open
      onOpenChange={(open) => {
        if (!open && !busy) onClose();
      }}
      title={title}
      description={`${session.title || "Untitled"}${session.runner ? ` · ${session.runner}` : ""}`}
    >
      <form
        className="mt-4 flex flex-col gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          if (enabled) void submit(value, move);
        }}
      >
        <div className="flex h-9 items-center rounded-md border border-border bg-background px-2.5 focus-within:border-accent">
          <span className="text-muted-foreground">@</span>
          <input
            ref={field}
            aria-label="Handle"
            placeholder="order-service"
            maxLength={HANDLE_MAX}
            value={value}
            onChange={(e) => {
              setValue(normalise_handle(e.target.value));
              setError("");
            }}
            className="min-w-0 flex-1 bg-transparent pl-0.5 text-[14px] outline-none"
          />
          <span className="text-[11px] text-muted-foreground tabular-nums">
            {value.length}/{HANDLE_MAX}
          </span>
        </div>
        <p className={`text-[12px] ${line.danger ? "text-danger" : "text-muted-foreground"}`}>{line.text}</p>
        {!current && suggestion && suggestion !== value && (
          <button
            type="button"
            onClick={() => setValue(suggestion)}
            className="self-start rounded-full border border-border px-2.5 py-0.5 text-[12px] hover:bg-muted"
          >
            Use @{suggestion}
          </button>
        )}
        <p className="text-[13px] text-muted-foreground">
          {move
            ? `@${value} belongs to ${holder ? `"${holder.title || "Untitled"}"` : "an archived conversation"}. Moving it leaves that conversation without a handle; its past requests keep their names.`
            : `In another conversation, type @${shown} to ask this agent for help. The title keeps describing its work.`}
        </p>
        <div className="mt-2 flex items-center gap-2">
          {current && (
            <Button variant="ghost" disabled={busy} onClick={() => void submit("", false)}>
              Remove @{current}
            </Button>
          )}
          <span className="flex-1" />
          <Button variant="secondary" disabled={busy} onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" disabled={!enabled}>
            {busy && <Spinner size={13} />}
            {move ? `Move @${value} here` : current ? "Save" : "Set handle"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
