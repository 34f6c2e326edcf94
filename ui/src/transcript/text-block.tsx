import { useState } from "react";
import { cn } from "../components/cn";

export const TEXT_BLOCK_LINES = 12;

/** The first lines a text block shows, and how many stay hidden behind "Show … more lines". */
export function fold_lines(text: string, open: boolean): { shown: string; hidden: number } {
  const lines = text.split("\n");
  const hidden = Math.max(0, lines.length - TEXT_BLOCK_LINES);
  if (open || hidden === 0) return { shown: text, hidden };
  return { shown: lines.slice(0, TEXT_BLOCK_LINES).join("\n"), hidden };
}

/** Output or reasoning text: twelve lines at first, the rest on demand, long words broken. */
export function TextBlock({ text, italic, className }: { text: string; italic?: boolean; className?: string }) {
  const [open, setOpen] = useState(false);
  const { shown, hidden } = fold_lines(text, open);
  return (
    <div className={className}>
      <pre
        className={cn(
          "max-h-[420px] overflow-auto rounded-md bg-code px-2.5 py-1.5 font-mono text-[11.5px] leading-[1.5] whitespace-pre-wrap break-words [overflow-wrap:anywhere]",
          italic && "font-sans italic text-muted-foreground",
        )}
      >
        {shown}
      </pre>
      {hidden > 0 && (
        <button type="button" className="mt-1 text-[11.5px] text-accent hover:underline" onClick={() => setOpen(!open)}>
          {open ? "Show less" : `Show ${hidden} more lines`}
        </button>
      )}
    </div>
  );
}
