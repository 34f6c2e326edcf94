import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./app.css";
import { log } from "./bridge/app-log";
import { apply_window_frame } from "./bridge/preview";
import { set_client_hooks } from "./daemon/client";
import { create_query_client } from "./daemon/query-client";
import { follow_reachability } from "./daemon/health";
import { AppProvider } from "./frame/context";
import { LiveSidePanel, Root } from "./frame/root";
import { deferred } from "./frame/deferred";
import { ViewBoundary } from "./components/view-boundary";
import { load_tokens_at_startup, token_for, tokens, unauthorized_at } from "./pairing/tokens";
import { local_auto_connect, local_control } from "./pairing/local";
import { shell_present } from "./bridge/shell";
import { AppStore } from "./stores/app-store";
import { create_history_bridge } from "./history/bridge";
import { page_storage } from "./stores/persistence";
import { ConversationStore } from "./conversations/store";
import { ChangeSignal, ConversationProvider } from "./conversations/context";
import { attach_conversations, conversation_target } from "./frame/navigation";
import { watch_kept_chats } from "./composer/start-chat";
import { follow_delivered } from "./composer/text-store";
import { toast } from "./components/toaster";
import { EventStream } from "./daemon/event-stream";
import { set_notifications_page } from "./settings/notifications-slot";
import { usb_available } from "./bridge/preview";
import { usbStore } from "./usb/usb-store";

async function start(): Promise<void> {
  const history = create_history_bridge();
  const app = new AppStore(page_storage(), log, {
    tokens,
    history,
    local_control: shell_present() ? local_control : null,
    end_transfers: (machineId, base) => import("./files/queue").then((m) => m.transfer_queue().remove_machine(machineId, base)),
  });
  set_client_hooks({
    token: (baseUrl) => token_for(app, baseUrl),
    unauthorized: (baseUrl, sent) => unauthorized_at(app, history, baseUrl, sent),
  });
  const conversationSignal = new ChangeSignal();
  const conversations = new ConversationStore(
    conversationSignal.bump,
    (text) => log(text, "event"),
    (url, options) => new EventStream(url, options),
    history,
  );
  attach_conversations(conversation_target(conversations));
  watch_kept_chats(app, conversations, conversationSignal.subscribe, (title, why) => toast.error(title, { description: why }));
  follow_delivered(conversations, conversationSignal.subscribe);
  // Share events are followed for the whole page, whichever view is shown.
  if (usb_available()) void usbStore.start();
  set_notifications_page(deferred(() => import("./notifications/notifications-page").then((m) => m.NotificationsPage)));
  apply_window_frame(document.documentElement);
  const queryClient = create_query_client();
  follow_reachability(queryClient);
  if (app.state.previewOpen) {
    // The panel's own boundary shows the failure once it is drawn; here it is only noted.
    LiveSidePanel.preload().catch((error: unknown) =>
      log(`loading the side panel's code failed: ${error instanceof Error ? error.message : String(error)}`, "error"),
    );
  }

  try {
    await load_tokens_at_startup(app);
  } catch (error) {
    log(`loading pairing tokens failed: ${error instanceof Error ? error.message : String(error)}`, "error");
  }
  void local_auto_connect(app, queryClient);

  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      {/* The last stop for a failure no view's own boundary took: a message, never an empty window. */}
      <ViewBoundary what="the window">
        <QueryClientProvider client={queryClient}>
          <AppProvider store={app}>
            <ConversationProvider store={conversations} signal={conversationSignal}>
              <Root />
            </ConversationProvider>
          </AppProvider>
        </QueryClientProvider>
      </ViewBoundary>
    </StrictMode>,
  );
  // Staged copies that an earlier run could not discard go once the first frame is up; the
  // queue's code is not part of the start-up script.
  if (shell_present()) {
    requestAnimationFrame(() =>
      window.setTimeout(() =>
        import("./files/queue")
          .then((m) => m.transfer_queue().clean_up())
          .catch((error: unknown) => log(`cleaning up staged transfers failed: ${error instanceof Error ? error.message : String(error)}`, "error")),
      ),
    );
  }
}

void start();
