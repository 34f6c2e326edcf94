import { ToggleGroup } from "radix-ui";
import type { ReactNode } from "react";
import { cn } from "./cn";

export interface SegmentOption<T extends string> {
  value: T;
  label: ReactNode;
}

/** A row of mutually exclusive choices; one is always chosen. */
export function Segmented<T extends string>({
  value,
  options,
  onChange,
  label,
  disabled,
  busy,
}: {
  value: T;
  options: readonly SegmentOption<T>[];
  onChange: (value: T) => void;
  label: string;
  disabled?: boolean;
  /** A choice is being saved: the choices read as disabled and ignore input but keep the focus. */
  busy?: boolean;
}) {
  return (
    <ToggleGroup.Root
      type="single"
      value={value}
      aria-label={label}
      disabled={disabled}
      onValueChange={(next) => next && !busy && onChange(next as T)}
      className={cn("inline-flex rounded-lg border border-border bg-muted p-0.5 data-[disabled]:opacity-45", busy && "opacity-45")}
    >
      {options.map((o) => (
        <ToggleGroup.Item
          key={o.value}
          value={o.value}
          aria-disabled={busy || undefined}
          className="h-7 rounded-md px-3 text-[12px] text-muted-foreground data-[state=on]:bg-background data-[state=on]:text-foreground data-[state=on]:shadow-sm"
        >
          {o.label}
        </ToggleGroup.Item>
      ))}
    </ToggleGroup.Root>
  );
}
