import { useApp, useAppStore } from "./context";
import type { AppStore, ViewState } from "../stores/app-store";
import { TopBar } from "./top-bar";
import { ViewBoundary } from "../components/view-boundary";
import { Sidebar, SIDEBAR_WIDTH } from "../sidebar/sidebar";
import { useKeyboardMap } from "./keyboard-map";
import { useMachineBinding } from "./machine-binding";
import { useDocumentAppearance } from "./theme";
import { needs_pairing } from "../pairing/addresses";
import { WelcomeView } from "./welcome";
import { NeedsPairingView, ReconnectView } from "../pairing/needs-pairing";
import { RouteBanner } from "../pairing/route-banner";
import { Toaster, load_toasts, toast } from "../components/toaster";
import { load_markdown } from "../transcript/markdown-view";
import { useLaunchCheck, useUpdatePhase } from "../settings/launch-check";
import { TooltipProvider } from "../components/tooltip";
import { ConversationHeader, ConversationView } from "../chat/conversation-view";
import { useConversation, useConversationStore } from "../conversations/context";
import { turnBusy } from "../settings/turn-busy";
import { useEffect } from "react";
import { deferred, load_deferred_views } from "./deferred";
import { GlobalEvents } from "../events/global-events";
import { useNotifications } from "../events/use-notifications";
import { useBoundListHandover, useSessionSources } from "../events/waiting";

export const SIDE_PANEL_WIDTH = 328;

// Views the first screen does not show (or shows only after a click) load after the first frame.
const AddComputerDialog = deferred(() => import("../pairing/add-computer-dialog").then((m) => m.AddComputerDialog));
const FilesDialog = deferred(() => import("../files/files-dialog").then((m) => m.FilesDialog));
const UsbDialog = deferred(() => import("../usb/usb-dialog").then((m) => m.UsbDialog));
const NeedsYouView = deferred(() => import("../needs-you/needs-you-view").then((m) => m.NeedsYouView));
const CommandPalette = deferred(() => import("../composer/palette").then((m) => m.CommandPalette));
// The update banner shows only once a check found something, which takes a request anyway.
const UpdateBanner = deferred(() => import("../settings/update-views").then((m) => m.UpdateBanner));
const SettingsDialog = deferred(() => import("../settings/settings-dialog").then((m) => m.SettingsDialog));
// The side panel may be open from the last run: its code is fetched during start-up then.
export const LiveSidePanel = deferred(() => import("../live/side-panel").then((m) => m.LiveSidePanel), { first_screen: true });

/** Which main view the window shows, first rule that holds. */
function useMainView(): "needs-pairing" | "needs" | "chat" | "welcome" {
  const machine = useApp((s) => s.machines.find((m) => m.id === s.activeMachineId));
  const view = useApp((s) => s.view);
  if (machine && needs_pairing(machine) && view === "chat") return "needs-pairing";
  if (machine || view === "needs") return view === "needs" ? "needs" : "chat";
  return "welcome";
}

function MainArea() {
  const app = useAppStore();
  const main = useMainView();
  const machine = useApp((s) => s.machines.find((m) => m.id === s.activeMachineId));
  const sessionId = useConversation((c) => c.sessionId);
  // Each view draws afresh when the user goes elsewhere; the sidebar stays usable meanwhile.
  const shown = `${main}/${machine?.id ?? ""}`;
  return (
    <main data-view={main} className="flex min-w-0 flex-1 flex-col bg-background">
      <TopBar>
        {main === "chat" && machine && (
          <ViewBoundary what="the header" compact resetKey={`${shown}/${sessionId}`}>
            <ConversationHeader machine={machine} />
          </ViewBoundary>
        )}
      </TopBar>
      <ViewBoundary what="this view" resetKey={shown} back={main === "needs" ? { label: "Back to the chat", run: () => app.set({ view: "chat" }) } : undefined}>
        {main === "welcome" && <WelcomeView />}
        {main === "needs-pairing" && machine && (machine.local ? <ReconnectView machine={machine} /> : <NeedsPairingView machine={machine} />)}
        {main === "chat" && machine && <RouteBanner />}
        {main === "chat" && machine && <ConversationView machine={machine} />}
        {main === "needs" && <NeedsYouView />}
      </ViewBoundary>
    </main>
  );
}

function SidePanel() {
  const machine = useApp((s) => s.machines.find((m) => m.id === s.activeMachineId));
  const show = useApp((s) => !!machine && s.previewOpen && s.view === "chat" && !needs_pairing(machine));
  const sessionId = useConversation((c) => c.sessionId);
  if (!show || !machine) return null;
  return (
    <aside
      aria-label="Side panel"
      className="shrink-0 border-l border-border bg-panel"
      style={{ width: SIDE_PANEL_WIDTH }}
    >
      {/* The panel stays open across runs: a record it cannot draw must not take the window with it. */}
      <ViewBoundary what="the side panel" resetKey={`${machine.id}/${sessionId}`}>
        <LiveSidePanel key={machine.id} machine={machine} />
      </ViewBoundary>
    </aside>
  );
}

/**
 * A banner that failed (its code did not load, say) is drawn again once updating moves on, so an
 * update found later is still announced; a failure that stays is not tried again meanwhile.
 */
function UpdateBannerArea() {
  const phase = useUpdatePhase();
  return (
    <ViewBoundary what="the update banner" quiet resetKey={phase}>
      <UpdateBanner />
    </ViewBoundary>
  );
}

type DialogFlag = "addOpen" | "settingsOpen" | "paletteOpen";
const CLOSED: Record<DialogFlag, Partial<ViewState>> = {
  addOpen: { addOpen: false, addFor: null, addStart: null },
  settingsOpen: { settingsOpen: false },
  paletteOpen: { paletteOpen: false },
};

/**
 * A dialog whose code failed while the user was opening it closes again and says so, so that the
 * next opening changes its boundary's key and fetches the code afresh.
 */
function closed_on_failure(app: AppStore, flag: DialogFlag, text: string): () => void {
  return () => {
    if (!app.state[flag]) return;
    app.set(CLOSED[flag]);
    toast.error(text);
  };
}

export function Root() {
  const app = useAppStore();
  const sidebarOpen = useApp((s) => s.sidebarOpen);
  const theme = useApp((s) => s.theme);
  const textSize = useApp((s) => s.textSize);
  const dark = useDocumentAppearance(theme, textSize);
  useKeyboardMap(app);
  useMachineBinding(app);
  useLaunchCheck();
  useEffect(() => load_deferred_views([load_markdown, load_toasts]), []);
  const conversations = useConversationStore();
  const machines = useApp((s) => s.machines);
  const selectedId = useApp((s) => s.activeMachineId);
  const addOpen = useApp((s) => s.addOpen);
  const settingsOpen = useApp((s) => s.settingsOpen);
  const paletteOpen = useApp((s) => s.paletteOpen);
  useBoundListHandover();
  const sources = useSessionSources();
  useNotifications(sources);
  // Updating must not cut off a turn that is running or being sent.
  const turnRunning = useConversation((c) => c.busy || c.submitting);
  useEffect(() => turnBusy.set(turnRunning), [turnRunning]);
  const wake = () => {
    app.togglePreview(true);
    app.set({ liveConnect: Date.now() });
  };

  return (
    <TooltipProvider>
      <div className="flex h-full flex-col">
        <UpdateBannerArea />
        <div className="flex min-h-0 flex-1">
          {sidebarOpen && (
            // One conversation record the sidebar cannot draw leaves the rest of the window usable.
            <div className="flex shrink-0" style={{ width: SIDEBAR_WIDTH }}>
              <ViewBoundary what="the sidebar" resetKey={selectedId}>
                <Sidebar />
              </ViewBoundary>
            </div>
          )}
          <MainArea />
          <SidePanel />
        </div>
      </div>
      <GlobalEvents machines={machines} selectedId={selectedId} store={conversations} />
      {/* These are drawn from start-up on, closed: one whose code fails to load leaves the rest standing. */}
      <ViewBoundary what="the add-computer dialog" quiet resetKey={addOpen} onError={closed_on_failure(app, "addOpen", "Couldn't open Add a computer.")}>
        <AddComputerDialog />
      </ViewBoundary>
      <ViewBoundary what="the Files dialog" compact resetKey={selectedId}>
        <FilesDialog />
      </ViewBoundary>
      <ViewBoundary what="the USB dialog" compact resetKey={selectedId}>
        <UsbDialog />
      </ViewBoundary>
      <ViewBoundary what="the settings" quiet resetKey={settingsOpen} onError={closed_on_failure(app, "settingsOpen", "Couldn't open Settings.")}>
        <SettingsDialog />
      </ViewBoundary>
      <ViewBoundary what="the palette" quiet resetKey={paletteOpen} onError={closed_on_failure(app, "paletteOpen", "Couldn't open the command palette.")}>
        <CommandPalette onWake={wake} />
      </ViewBoundary>
      <Toaster dark={dark} />
    </TooltipProvider>
  );
}
