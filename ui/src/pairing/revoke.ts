import type { LogKind } from "../bridge/app-log";
import type { Address, Machine } from "../stores/app-state";
import type { RemovalOutcome } from "./pair";
import { token_account, type TokenStore } from "./tokens";

export interface RevokeDeps {
  tokens: TokenStore;
  unpair(url: string, token: string): Promise<RemovalOutcome>;
  /** Forwards a request to this computer's own daemon; null outside the desktop app. */
  local_control: ((method: string, path: string) => Promise<unknown>) | null;
  log(text: string, kind?: LogKind): void;
}

/**
 * Asks each daemon to forget this device. Tokens are taken from the cache at once, before the
 * caller deletes them. Gives the urls that could not confirm the removal, in address order.
 */
export function revoke_pairing(machine: Machine, addresses: readonly Address[], deps: RevokeDeps): Promise<string[]> {
  const taking = addresses.flatMap((address) => {
    const token = address.needsPairing === true ? undefined : deps.tokens.get(token_account(address.id));
    return token === undefined ? [] : [{ address, token }];
  });
  return Promise.all(
    taking.map(async ({ address, token }) => {
      let outcome = await deps.unpair(address.url, token);
      if (outcome !== "removed" && machine.local && address.clientId && deps.local_control) {
        try {
          await deps.local_control("DELETE", `/clients/${encodeURIComponent(address.clientId)}`);
          outcome = "removed";
        } catch {
          // the earlier outcome stands
        }
      }
      if (outcome === "removed") {
        deps.log(`${machine.name}: removed this device's pairing at ${address.url}`);
        return null;
      }
      const why = outcome === "unsupported" ? "qeld too old" : "unreachable";
      deps.log(`${machine.name}: could not remove this device's pairing at ${address.url} (${why})`, "error");
      return address.url;
    }),
  ).then((urls) => urls.filter((u): u is string => u !== null));
}
