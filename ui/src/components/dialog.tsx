import { Dialog as D } from "radix-ui";
import { X } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "./cn";
import { useDialogFocusReturn } from "./dialog-focus";

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  /** The close cross is shown unless a dialog turns it off. */
  closeButton?: boolean;
  /** A control before the title, such as a back arrow. */
  leading?: ReactNode;
  className?: string;
  /** The description is read out but not shown. */
  hideDescription?: boolean;
}

/** The close cross at a dialog's top right corner. */
export function CloseCross() {
  return (
    <D.Close
      aria-label="Close"
      className="absolute top-3 right-3 inline-flex h-7 w-7 items-center justify-center rounded-md text-muted-foreground hover:bg-muted hover:text-foreground"
    >
      <X size={16} />
    </D.Close>
  );
}

/**
 * Centres a dialog in the window as it opens. While it stays open its top keeps its place as its
 * content changes height, so that a step that grows or an error line that appears does not move
 * what the user is about to click; it moves up only as far as it must to stay inside the window.
 * A change of the window's size centres it again.
 */
function hold_centred(element: HTMLDivElement | null): (() => void) | undefined {
  if (!element) return undefined;
  const place = (centre: boolean) => {
    const room = window.innerHeight;
    const height = element.offsetHeight;
    const held = placed.get(element);
    const wanted = held === undefined || centre ? (room - height) / 2 : held;
    const top = Math.max(0, Math.min(wanted, room - height - room * EDGE));
    placed.set(element, top);
    element.style.top = `${top}px`;
  };
  // A ref attached again to the same element (its callback changed) keeps the place it had.
  place(false);
  const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => place(false)) : null;
  observer?.observe(element);
  const resized = () => place(true);
  window.addEventListener("resize", resized);
  return () => {
    observer?.disconnect();
    window.removeEventListener("resize", resized);
  };
}

/** Where each open dialog's top was put. */
const placed = new WeakMap<HTMLElement, number>();

/** The share of the window's height kept free below a dialog that has grown (its height is capped at 90%). */
const EDGE = 0.05;

/** A dialog centred over a dimmed, slightly blurred backdrop. */
export function Dialog({ open, onOpenChange, title, description, children, closeButton = true, leading, className, hideDescription }: DialogProps) {
  const returnFocus = useDialogFocusReturn(open);
  return (
    <D.Root open={open} onOpenChange={onOpenChange}>
      <D.Portal>
        <D.Overlay className="fixed inset-0 z-40 bg-black/40 backdrop-blur-[2px]" />
        <D.Content
          ref={hold_centred}
          onCloseAutoFocus={returnFocus}
          {...(description ? {} : { "aria-describedby": undefined })}
          onEscapeKeyDown={(event) => {
            // A control that ends its own editing on Escape keeps the key from closing the dialog.
            if (event.target instanceof Element && event.target.closest("[data-own-escape]")) event.preventDefault();
          }}
          className={cn(
            "fixed top-1/2 left-1/2 z-50 max-h-[90vh] w-[480px] max-w-[92vw] -translate-x-1/2 overflow-auto",
            "rounded-xl border border-border bg-popover p-5 text-foreground shadow-2xl focus:outline-none",
            className,
          )}
        >
          {leading ? (
            <div className="flex items-center gap-1">
              {leading}
              <D.Title className="text-[15px] font-semibold">{title}</D.Title>
            </div>
          ) : (
            <D.Title className="text-[15px] font-semibold">{title}</D.Title>
          )}
          {description && <D.Description className={hideDescription ? "sr-only" : "mt-1 text-muted-foreground"}>{description}</D.Description>}
          {children}
          {closeButton && (
            <CloseCross />
          )}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
