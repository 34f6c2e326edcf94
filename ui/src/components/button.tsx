import { forwardRef, type ButtonHTMLAttributes } from "react";
import { cn } from "./cn";

export const BUTTON_VARIANTS = {
  default: "bg-accent text-accent-foreground hover:brightness-110",
  secondary: "border border-border bg-muted text-foreground hover:bg-border",
  ghost: "text-muted-foreground hover:bg-muted hover:text-foreground",
  danger: "bg-danger text-white hover:brightness-110",
  link: "text-accent hover:underline underline-offset-2 px-0",
} as const;

export const BUTTON_SIZES = {
  default: "h-8 px-3 text-[13px]",
  sm: "h-7 px-2.5 text-[12px]",
  icon: "h-8 w-8",
  "icon-sm": "h-7 w-7",
} as const;

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: keyof typeof BUTTON_VARIANTS;
  size?: keyof typeof BUTTON_SIZES;
  /**
   * Unavailable for a moment (what it does is under way): it looks and reads as disabled and
   * ignores presses, but keeps the focus, which a disabled button would drop to the page.
   */
  busy?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", className, type = "button", busy, onClick, ...props },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      aria-disabled={busy || undefined}
      // Prevented, a press also submits no form.
      onClick={busy ? (e) => e.preventDefault() : onClick}
      className={cn(
        "inline-flex shrink-0 items-center justify-center gap-1.5 rounded-md font-medium whitespace-nowrap",
        "transition-colors disabled:pointer-events-none disabled:opacity-45 aria-disabled:opacity-45 cursor-default",
        BUTTON_VARIANTS[variant],
        BUTTON_SIZES[size],
        className,
      )}
      {...props}
    />
  );
});
