import { forwardRef, type ReactNode } from "react";
import { Button, type ButtonProps } from "./button";
import { Tooltip } from "./tooltip";

export interface IconButtonProps extends Omit<ButtonProps, "size" | "children"> {
  /** Both the accessible name and the tooltip. */
  label: string;
  /** Shown after the label in the tooltip. */
  shortcut?: string;
  icon: ReactNode;
  size?: "icon" | "icon-sm";
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, shortcut, icon, variant = "ghost", size = "icon", ...props },
  ref,
) {
  return (
    <Tooltip
      content={
        <span className="inline-flex items-center gap-2">
          {label}
          {shortcut && <kbd className="text-white/60">{shortcut}</kbd>}
        </span>
      }
    >
      <Button ref={ref} aria-label={label} variant={variant} size={size} {...props}>
        {icon}
      </Button>
    </Tooltip>
  );
});
