import { forwardRef, type SelectHTMLAttributes } from "react";
import { cn } from "./cn";

export interface SelectProps extends SelectHTMLAttributes<HTMLSelectElement> {
  /**
   * The choice made is still being saved: the list reads as disabled, neither opens nor changes,
   * but keeps the focus, which a disabled list would drop to the page.
   */
  busy?: boolean;
}

/** Keys that move focus away or close a list; everything else would open it or change the choice. */
const PASSING_KEYS = new Set(["Tab", "Escape"]);

const ignore = () => {};

/** The page's native option list. */
export const Select = forwardRef<HTMLSelectElement, SelectProps>(function Select({ busy, className, onChange, onKeyDown, onMouseDown, ...props }, ref) {
  return (
    <select
      ref={ref}
      aria-disabled={busy || undefined}
      // A change that slips through (assistive technology sets the value directly) is not taken, and
      // the controlled value puts the shown choice back.
      onChange={busy ? ignore : onChange}
      onKeyDown={(e) => {
        if (busy && !PASSING_KEYS.has(e.key)) e.preventDefault();
        else onKeyDown?.(e);
      }}
      onMouseDown={(e) => {
        if (busy) e.preventDefault();
        else onMouseDown?.(e);
      }}
      className={cn("h-8 rounded-md border border-border bg-background px-2 text-[13px] disabled:opacity-45 aria-disabled:opacity-45", className)}
      {...props}
    />
  );
});
