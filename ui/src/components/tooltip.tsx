import { Tooltip as T } from "radix-ui";
import type { ReactNode } from "react";

export const TOOLTIP_DELAY_MS = 400;

export function TooltipProvider({ children }: { children: ReactNode }) {
  return <T.Provider delayDuration={TOOLTIP_DELAY_MS}>{children}</T.Provider>;
}

/** A small dark pill 6 px from its anchor. */
export function Tooltip({ content, children }: { content: ReactNode; children: ReactNode }) {
  return (
    <T.Root>
      <T.Trigger asChild>{children}</T.Trigger>
      <T.Portal>
        <T.Content
          sideOffset={6}
          className="z-50 rounded-full bg-neutral-900 px-2.5 py-1 text-[12px] text-white shadow-md select-none"
        >
          {content}
        </T.Content>
      </T.Portal>
    </T.Root>
  );
}
