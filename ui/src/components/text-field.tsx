import { forwardRef, type InputHTMLAttributes } from "react";
import { cn } from "./cn";

export const TextField = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextField(
  { className, ...props },
  ref,
) {
  return (
    <input
      ref={ref}
      className={cn(
        "h-8 w-full rounded-md border border-border bg-background px-2.5 text-[13px] text-foreground",
        "placeholder:text-muted-foreground focus:border-accent focus:outline-none focus:ring-2 focus:ring-ring",
        "disabled:opacity-45",
        className,
      )}
      {...props}
    />
  );
});
