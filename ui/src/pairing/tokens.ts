import type { AppStore } from "../stores/app-store";
import { trim_base_url } from "./addresses";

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

/** A daemon at this base URL refused our credential: every address there needs pairing. */
export function unauthorized_at(store: AppStore, baseUrl: string): void {
  for (const machine of store.state.machines) {
    for (const address of machine.addresses) {
      if (trim_base_url(address.url) === baseUrl) store.markNeedsPairing(machine.id, address.id);
    }
  }
}

/**
 * Reads the stored tokens of every address before the first render. Nothing is stored yet in this
 * build, so there is nothing to read; the page still waits for this step.
 */
export async function load_tokens_at_startup(_store: AppStore): Promise<void> {}
