import { useEffect, useRef } from "react";
import { cn } from "./cn";

/**
 * A field that edits a conversation's title, all selected at first. Enter or leaving it gives the
 * text, Escape gives null; keys of an input-method composition are left to it. Gives once only.
 */
export function TitleEditor({ initial, onDone, className }: { initial: string; onDone: (title: string | null) => void; className?: string }) {
  const input = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => input.current?.select(), []);
  const finish = (value: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(value);
  };
  return (
    <input
      ref={input}
      aria-label="Conversation title"
      defaultValue={initial}
      autoFocus
      className={cn("rounded-md border border-accent bg-background px-2 focus:outline-none", className)}
      onBlur={(e) => finish(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.nativeEvent.isComposing || e.keyCode === 229) return;
        if (e.key === "Enter") finish(e.currentTarget.value);
        else if (e.key === "Escape") {
          e.stopPropagation();
          finish(null);
        }
      }}
    />
  );
}
