import { PanelLeft } from "lucide-react";
import type { ReactNode } from "react";
import { IconButton } from "../components/icon-button";
import { window_buttons_inset } from "../bridge/preview";
import { useApp, useAppStore } from "./context";
import { shortcut_label } from "./shortcut";

/** The 48 px bar above the main area; the shell lets the user drag the window by it. */
export function TopBar({ children }: { children?: ReactNode }) {
  const app = useAppStore();
  const sidebarOpen = useApp((s) => s.sidebarOpen);
  const inset = sidebarOpen ? 0 : window_buttons_inset();
  return (
    <div
      data-qel-drag-region
      role="banner"
      className="flex h-12 shrink-0 items-center gap-2 px-3 select-none"
      style={inset ? { paddingLeft: inset } : undefined}
    >
      {!sidebarOpen && (
        <IconButton
          label="Show sidebar"
          shortcut={shortcut_label("B")}
          icon={<PanelLeft size={16} />}
          onClick={() => app.set({ sidebarOpen: true })}
        />
      )}
      {children}
    </div>
  );
}
