import { log } from "../bridge/app-log";
import type { HistoryBridge } from "../history/bridge";
import type { Machine } from "../stores/app-state";
import type { AppStore } from "../stores/app-store";
import { trim_base_url } from "./addresses";

/** The key of a computer's offline copies: its daemon's server id, else its own id. */
export function history_key(machine: Machine): string {
  return machine.serverId ?? machine.id;
}

/** The credential account under which an address's token is kept. */
export function token_account(addressId: string): string {
  return `${addressId}.token`;
}

/** Tokens by account, held in memory for the life of the page; requests read it synchronously. */
export const tokenCache = new Map<string, string>();

/** The token to send to a base URL: that of the first address there that does not need pairing. */
export function token_for(store: AppStore, baseUrl: string): string | undefined {
  for (const machine of store.state.machines) {
    for (const address of machine.addresses) {
      if (trim_base_url(address.url) !== baseUrl || address.needsPairing) continue;
      return tokenCache.get(token_account(address.id));
    }
  }
  return undefined;
}

/**
 * A daemon at this base URL refused our credential: every address there needs pairing, and the
 * offline copies of those computers are dropped.
 */
export function unauthorized_at(store: AppStore, history: HistoryBridge, baseUrl: string): void {
  for (const machine of store.state.machines) {
    const hit = machine.addresses.filter((a) => trim_base_url(a.url) === baseUrl);
    if (hit.length === 0) continue;
    for (const address of hit) store.markNeedsPairing(machine.id, address.id);
    history.remove(history_key(machine), null).catch((error: unknown) => {
      log(`removing the local copy failed: ${error instanceof Error ? error.message : String(error)}`, "error");
    });
  }
}

/**
 * Reads the stored tokens of every address before the first render. Nothing is stored yet in this
 * build, so there is nothing to read; the page still waits for this step.
 */
export async function load_tokens_at_startup(_store: AppStore): Promise<void> {}
