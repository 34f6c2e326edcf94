// The app's own store as the harness pages use it: the browser preview's token store and offline
// copies, and the app log recorded for the tests to read.
import { AppStore } from "../../../../ui/src/stores/app-store";
import { TokenStore, token_for } from "../../../../ui/src/pairing/tokens";
import { MemoryHistoryBridge } from "../../../../ui/src/history/bridge";
import { set_client_hooks } from "../../../../ui/src/daemon/client";

export const lines: string[] = [];
export const log = (text: string, kind = "event") => void lines.push(`${kind} ${text}`);
export const tokens = new TokenStore(null, log);
export const app = new AppStore(null, log, { tokens, history: new MemoryHistoryBridge() });

/** Daemon requests carry the token the store keeps for their address. */
export function use_app_tokens(): void {
  set_client_hooks({ token: (base) => token_for(app, base, tokens) });
}
