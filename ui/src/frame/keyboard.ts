export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
}

export interface KeyContext {
  fullscreen: boolean;
  paletteOpen: boolean;
  activeMachineId: string | null;
  /** Conversation ids of the selected computer's list, in list order. */
  conversations: readonly string[];
}

export type KeyAction =
  | { kind: "leave-fullscreen" }
  | { kind: "toggle-palette" }
  | { kind: "new-chat"; machineId: string }
  | { kind: "toggle-sidebar" }
  | { kind: "toggle-preview" }
  | { kind: "open-settings" }
  | { kind: "show-conversation"; machineId: string; sessionId: string };

/** What a key press does, or null when it is left to the web view. ⌘ and Ctrl both count as Mod. */
export function key_action(press: KeyPress, ctx: KeyContext): KeyAction | null {
  const key = press.key.toLowerCase();
  const mod = press.metaKey || press.ctrlKey;
  if (key === "escape" && ctx.fullscreen) return { kind: "leave-fullscreen" };
  if (!mod) return null;
  if (key === "k") return { kind: "toggle-palette" };
  if (key === "n" && ctx.activeMachineId) return { kind: "new-chat", machineId: ctx.activeMachineId };
  if (key === "b" && !press.shiftKey) return { kind: "toggle-sidebar" };
  if (key === "b" && press.shiftKey) return { kind: "toggle-preview" };
  if (key === ",") return { kind: "open-settings" };
  if (/^[1-9]$/.test(key) && !ctx.paletteOpen && ctx.activeMachineId) {
    const sessionId = ctx.conversations[Number(key) - 1];
    if (sessionId !== undefined) return { kind: "show-conversation", machineId: ctx.activeMachineId, sessionId };
  }
  return null;
}
