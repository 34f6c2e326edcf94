import { ContextMenu as C, DropdownMenu as M } from "radix-ui";
import { Check } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "./cn";

const ITEM =
  "relative flex min-h-7 cursor-default items-center gap-2 rounded-md px-2 text-[13px] outline-none select-none " +
  "data-[highlighted]:bg-muted data-[disabled]:opacity-45";

export const Menu = M.Root;
export const MenuTrigger = M.Trigger;

export function MenuContent({
  children,
  align = "start",
  onCloseAutoFocus,
}: {
  children: ReactNode;
  align?: "start" | "end" | "center";
  /** Called before the focus goes back to the trigger; preventing the event keeps it where it is. */
  onCloseAutoFocus?: (event: Event) => void;
}) {
  return (
    <M.Portal>
      <M.Content
        align={align}
        onCloseAutoFocus={onCloseAutoFocus}
        sideOffset={4}
        className="z-50 min-w-44 rounded-lg border border-border bg-popover p-1 text-foreground shadow-xl"
      >
        {children}
      </M.Content>
    </M.Portal>
  );
}

export function MenuItem({
  children,
  onSelect,
  danger,
  disabled,
}: {
  children: ReactNode;
  onSelect?: () => void;
  danger?: boolean;
  disabled?: boolean;
}) {
  return (
    <M.Item className={cn(ITEM, danger && "text-danger")} onSelect={onSelect} disabled={disabled}>
      {children}
    </M.Item>
  );
}

/** An item that is one of several choices, the current one marked by a check. */
export function MenuChoice({
  children,
  checked,
  onSelect,
}: {
  children: ReactNode;
  checked: boolean;
  onSelect: () => void;
}) {
  return (
    <M.CheckboxItem className={cn(ITEM, "pl-7")} checked={checked} onSelect={onSelect}>
      <M.ItemIndicator className="absolute left-2 inline-flex">
        <Check size={14} />
      </M.ItemIndicator>
      {children}
    </M.CheckboxItem>
  );
}

export function MenuLabel({ children }: { children: ReactNode }) {
  return <M.Label className="px-2 pt-1.5 pb-1 text-[11px] font-medium text-muted-foreground">{children}</M.Label>;
}

export function MenuSeparator() {
  return <M.Separator className="my-1 h-px bg-border" />;
}

/** A menu opened by a right click on its trigger; its items are the context-menu ones below. */
export const ContextMenu = C.Root;
export const ContextMenuTrigger = C.Trigger;

export function ContextMenuContent({ children }: { children: ReactNode }) {
  return (
    <C.Portal>
      <C.Content className="z-50 min-w-44 rounded-lg border border-border bg-popover p-1 text-foreground shadow-xl">
        {children}
      </C.Content>
    </C.Portal>
  );
}

export function ContextMenuItem({
  children,
  onSelect,
  danger,
  disabled,
}: {
  children: ReactNode;
  onSelect?: () => void;
  danger?: boolean;
  disabled?: boolean;
}) {
  return (
    <C.Item className={cn(ITEM, danger && "text-danger")} onSelect={onSelect} disabled={disabled}>
      {children}
    </C.Item>
  );
}

export function ContextMenuSeparator() {
  return <C.Separator className="my-1 h-px bg-border" />;
}
