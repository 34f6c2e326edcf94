import { Dialog as D } from "radix-ui";
import { Plus } from "lucide-react";
import { useState, type ReactNode } from "react";
import { cn } from "../components/cn";
import { CloseCross } from "../components/dialog";
import { useDialogFocusReturn } from "../components/dialog-focus";
import { ViewBoundary } from "../components/view-boundary";
import { useApp, useAppStore } from "../frame/context";
import type { SettingsTab } from "../stores/app-store";
import { AppearancePage } from "./appearance-page";
import { GeneralPage } from "./general-page";
import { LicensesView } from "./licenses-view";
import { LogPage } from "./log-page";
import { NotificationsPage } from "./notifications-slot";
import { ComputerNavItem, ComputerPage } from "../computer-settings/computer-page";

function NavItem({ current, onClick, children }: { current: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-current={current ? "page" : undefined}
      onClick={onClick}
      className={cn("flex h-8 items-center gap-2 rounded-md px-2 text-left", current ? "bg-accent-soft text-foreground" : "text-muted-foreground hover:bg-muted hover:text-foreground")}
    >
      {children}
    </button>
  );
}

export function SettingsDialog() {
  const open = useApp((s) => s.settingsOpen);
  return open ? <Settings /> : null;
}

function Settings() {
  const app = useAppStore();
  const tab = useApp((s) => s.settingsTab);
  const [licenses, setLicenses] = useState(false);
  const close = () => app.set({ settingsOpen: false });
  const returnFocus = useDialogFocusReturn(true);
  const show = (next: SettingsTab) => {
    setLicenses(false);
    app.set({ settingsTab: next });
  };
  const machines = useApp((s) => s.machines);
  const editId = useApp((s) => s.editMachineId);
  const computerTab = useApp((s) => s.computerTab);
  const computer = tab === "computer" ? machines.find((m) => m.id === editId) : undefined;
  // A page that is not there (a removed computer, a missing area) shows General.
  const page: SettingsTab = (tab === "computer" && !computer) || (tab === "notifications" && !NotificationsPage) ? "general" : tab;
  let body: ReactNode;
  if (page === "general" && licenses) body = <LicensesView onBack={() => setLicenses(false)} />;
  else if (page === "general") body = <GeneralPage onLog={() => show("log")} onLicenses={() => setLicenses(true)} />;
  else if (page === "appearance") body = <AppearancePage />;
  else if (page === "log") body = <LogPage onBack={() => show("general")} />;
  else if (page === "notifications" && NotificationsPage) body = <NotificationsPage />;
  else if (page === "computer" && computer) body = <ComputerPage key={computer.id} machine={computer} />;

  return (
    <D.Root open onOpenChange={(next) => !next && close()}>
      <D.Portal>
        <D.Overlay className="fixed inset-0 z-40 bg-black/40 backdrop-blur-[2px]" />
        <D.Content
          aria-describedby="settings-description"
          onCloseAutoFocus={returnFocus}
          onEscapeKeyDown={(event) => {
            // A field that ends its own editing on Escape keeps the key from closing the settings.
            if (event.target instanceof Element && event.target.closest("[data-own-escape]")) event.preventDefault();
          }}
          className="fixed top-1/2 left-1/2 z-50 flex h-[640px] max-h-[90vh] w-[860px] max-w-[94vw] -translate-x-1/2 -translate-y-1/2 overflow-hidden rounded-xl border border-border bg-popover text-foreground shadow-2xl focus:outline-none"
        >
          <nav aria-label="Settings sections" className="flex w-[208px] shrink-0 flex-col gap-0.5 border-r border-border bg-panel p-3">
            <D.Title className="px-2 pb-2 text-[15px] font-semibold">Settings</D.Title>
            <D.Description id="settings-description" className="sr-only">
              App and computer settings
            </D.Description>
            <NavItem current={page === "general" || page === "log"} onClick={() => show("general")}>
              General
            </NavItem>
            <NavItem current={page === "appearance"} onClick={() => show("appearance")}>
              Appearance
            </NavItem>
            {NotificationsPage && (
              <NavItem current={page === "notifications"} onClick={() => show("notifications")}>
                Notifications
              </NavItem>
            )}
            <h3 className="mt-4 px-2 pb-1 text-[11px] font-medium text-muted-foreground">Computers</h3>
            {machines.map((m) => (
              <NavItem
                key={m.id}
                current={page === "computer" && computer?.id === m.id}
                onClick={() => {
                  setLicenses(false);
                  app.set({ settingsTab: "computer", editMachineId: m.id, computerTab: "general", settingsFocus: null });
                }}
              >
                <ComputerNavItem machine={m} />
              </NavItem>
            ))}
            <NavItem current={false} onClick={() => app.openAdd()}>
              <Plus size={14} aria-hidden /> Add a computer
            </NavItem>
          </nav>
          <div key={page === "computer" ? `computer-${computer?.id}` : page} className="flex min-w-0 flex-1 flex-col overflow-auto p-6">
            {/* A record of an unexpected shape fails this page alone; the navigation stays usable. */}
            <ViewBoundary what="this page" resetKey={`${page}/${computer?.id ?? ""}/${computerTab}/${licenses}`} back={page === "general" ? undefined : { label: "General settings", run: () => show("general") }}>
              {body}
            </ViewBoundary>
          </div>
          <CloseCross />
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
