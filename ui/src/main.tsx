import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./app.css";
import { log } from "./bridge/app-log";
import { apply_window_frame } from "./bridge/preview";
import { set_client_hooks } from "./daemon/client";
import { create_query_client } from "./daemon/query-client";
import { AppProvider } from "./frame/context";
import { Root } from "./frame/root";
import { load_tokens_at_startup, token_for, unauthorized_at } from "./pairing/tokens";
import { AppStore } from "./stores/app-store";
import { create_history_bridge } from "./history/bridge";
import { page_storage } from "./stores/persistence";

async function start(): Promise<void> {
  const app = new AppStore(page_storage(), log);
  const history = create_history_bridge();
  set_client_hooks({
    token: (baseUrl) => token_for(app, baseUrl),
    unauthorized: (baseUrl) => unauthorized_at(app, history, baseUrl),
  });
  apply_window_frame(document.documentElement);
  const queryClient = create_query_client();

  try {
    await load_tokens_at_startup(app);
  } catch (error) {
    log(`loading pairing tokens failed: ${error instanceof Error ? error.message : String(error)}`, "error");
  }

  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <AppProvider store={app}>
          <Root />
        </AppProvider>
      </QueryClientProvider>
    </StrictMode>,
  );
}

void start();
