import { useEffect } from "react";
import type { AppStore } from "../stores/app-store";
import { key_action, type KeyAction } from "./keyboard";
import { conversation_ids, show_conversation, show_new_chat } from "./navigation";

function apply(app: AppStore, action: KeyAction): void {
  switch (action.kind) {
    case "leave-fullscreen":
      return app.set({ fullscreen: false });
    case "toggle-palette":
      return app.set({ paletteOpen: !app.state.paletteOpen });
    case "new-chat":
      return show_new_chat(app, action.machineId);
    case "toggle-sidebar":
      return app.set({ sidebarOpen: !app.state.sidebarOpen });
    case "toggle-preview":
      return app.togglePreview();
    case "open-settings":
      return app.openSettings();
    case "show-conversation":
      return show_conversation(app, action.machineId, action.sessionId);
  }
}

/** The window's keyboard map; a press it handles loses the web view's default action. */
export function useKeyboardMap(app: AppStore): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const { fullscreen, paletteOpen, activeMachineId } = app.state;
      const action = key_action(event, {
        fullscreen,
        paletteOpen,
        activeMachineId,
        conversations: conversation_ids(),
      });
      if (!action) return;
      event.preventDefault();
      apply(app, action);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [app]);
}
