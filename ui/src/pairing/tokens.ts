import { log as app_log, type LogKind } from "../bridge/app-log";
import { invoke, shell_present, startup_fact } from "../bridge/shell";
import type { SecretStorageInfo } from "../bridge/preview";
import type { HistoryBridge } from "../history/bridge";
import type { Machine } from "../stores/app-state";
import { trim_base_url } from "./addresses";

/** What token handling needs of the app's state: its computers, and marking those that need pairing. */
export interface PairingState {
  readonly state: { readonly machines: readonly Machine[] };
  markNeedsPairing(machineId: string, addressId?: string): void;
  flagNeedsPairing(addressIds: ReadonlySet<string>): void;
}

// Pairing tokens live in the native credential store, never in web storage. The page keeps a
// copy of each in memory so that requests can take theirs synchronously.

/** The key of a computer's offline copies: its daemon's server id, else its own id. */
export function history_key(machine: Machine): string {
  return machine.serverId ?? machine.id;
}

/** The credential account under which an address's token is kept. */
export function token_account(addressId: string): string {
  return `${addressId}.token`;
}

/** The native credential commands; absent in the browser preview. */
export interface SecretBackend {
  get(account: string): Promise<string | null>;
  set(account: string, value: string): Promise<unknown>;
  delete(account: string): Promise<unknown>;
  storage_info(): Promise<SecretStorageInfo>;
  /** Where tokens were kept when the page started, when the program said so. */
  start_info?(): SecretStorageInfo | undefined;
}

export const native_secrets: SecretBackend = {
  get: (account) => invoke<string | null>("secret_get", { account }),
  set: (account, value) => invoke("secret_set", { account, value }),
  delete: (account) => invoke("secret_delete", { account }),
  storage_info: () => invoke<SecretStorageInfo>("secret_storage_info"),
  start_info: () => startup_fact<SecretStorageInfo>("secret_storage_info"),
};

type Log = (text: string, kind?: LogKind) => void;

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The token cache and its credential store. Without a backend (the preview) only the cache is used. */
export class TokenStore {
  readonly cache = new Map<string, string>();
  // The write to each account still running, which the next one waits for.
  private readonly writes = new Map<string, Promise<void>>();
  private fileNoted = false;
  // Whether the credential store was used since the page started; until then its start facts hold.
  private used = false;

  constructor(
    private readonly backend: SecretBackend | null,
    private readonly log: Log = app_log,
  ) {}

  get(account: string): string | undefined {
    return this.cache.get(account);
  }

  /** Reads every account at once; gives the accounts whose read failed. */
  async load(accounts: readonly string[]): Promise<string[]> {
    const backend = this.backend;
    if (!backend) return [];
    if (accounts.length > 0) this.used = true;
    const failed: string[] = [];
    await Promise.all(
      accounts.map(async (account) => {
        try {
          const value = await backend.get(account);
          // An empty token (kept by another tool, or a hand edit) is no credential: sent, it would
          // go as none, so its computer needs pairing as if nothing were kept.
          if (typeof value === "string" && value !== "") this.cache.set(account, value);
          else this.cache.delete(account);
        } catch {
          failed.push(account);
        }
      }),
    );
    await this.check_storage();
    return accounts.filter((a) => failed.includes(a));
  }

  /** Keeps a token; an empty one deletes it. A refused write fails the caller. */
  async store(account: string, token: string): Promise<void> {
    await this.replace(account, token);
  }

  /**
   * Keeps a token and gives the one it took the place of. Writes to one account run one after
   * another, so that of two at once each replaces a different token: the second one's is the
   * first one's, not the token both found before either wrote.
   */
  replace(account: string, token: string): Promise<string | undefined> {
    const before = this.writes.get(account) ?? Promise.resolve();
    const write = before.then(async () => {
      const replaced = this.cache.get(account);
      if (token === "") {
        await this.delete(account);
        return replaced;
      }
      if (this.backend) {
        this.used = true;
        // The cache follows the credential store: a refused write leaves the token it had.
        await this.backend.set(account, token);
      }
      this.cache.set(account, token);
      await this.check_storage();
      return replaced;
    });
    const settled = write.then(
      () => {},
      () => {},
    );
    this.writes.set(account, settled);
    void settled.then(() => {
      if (this.writes.get(account) === settled) this.writes.delete(account);
    });
    return write;
  }

  async delete(account: string): Promise<void> {
    this.cache.delete(account);
    if (!this.backend) return;
    this.used = true;
    await this.backend.delete(account);
  }

  /** Deletes without waiting; a failure only reaches the log. */
  forget(account: string): void {
    this.delete(account).catch((error: unknown) => this.log(`keychain delete failed: ${message_of(error)}`, "error"));
  }

  /** Says once per page load when tokens go to the encrypted file because no keyring answers. */
  private async check_storage(): Promise<void> {
    if (!this.backend || this.fileNoted) return;
    try {
      // The first render waits on this: the facts of the page's start spare it a call.
      const known = this.used ? undefined : this.backend.start_info?.();
      const info = known ?? (await this.backend.storage_info());
      if (info?.backend !== "file" || this.fileNoted) return;
      this.fileNoted = true;
      const where = info.path ? ` at ${info.path}` : "";
      this.log(`credentials: system keyring unavailable; using encrypted local file${where}`, "info");
    } catch {
      // the label in Settings says where tokens are kept; this line is only a courtesy
    }
  }
}

/** The page's one token store: the credential commands inside the desktop app, memory in the preview. */
export const tokens = new TokenStore(shell_present() ? native_secrets : null);

/**
 * Reads the token of every address before the first render. An address with no stored token needs
 * pairing; one whose read failed keeps its state (the store may come back) and is logged.
 */
export async function load_tokens_at_startup(app: PairingState, store: TokenStore = tokens, log: Log = app_log): Promise<void> {
  const accounts = app.state.machines.flatMap((m) => m.addresses.map((a) => token_account(a.id)));
  const failed = new Set(await store.load(accounts));
  for (const account of failed) log(`keychain read failed: ${account}`, "error");
  const missing = new Set<string>();
  for (const machine of app.state.machines) {
    for (const address of machine.addresses) {
      const account = token_account(address.id);
      if (address.needsPairing !== true && store.get(account) === undefined && !failed.has(account)) missing.add(address.id);
    }
  }
  app.flagNeedsPairing(missing);
}

/** The token to send to a base URL: that of the first address there that does not need pairing. */
export function token_for(app: PairingState, baseUrl: string, store: TokenStore = tokens): string | undefined {
  for (const machine of app.state.machines) {
    for (const address of machine.addresses) {
      if (trim_base_url(address.url) !== baseUrl || address.needsPairing === true) continue;
      return store.get(token_account(address.id));
    }
  }
  return undefined;
}

/** History keys whose copies a 401 left in place, for want of a token sent with the request. */
const kept_after_refusal = new Set<string>();

/** Whether the last 401 that made this computer need pairing left its offline copies in place. */
export function copies_kept(machine: Machine): boolean {
  return kept_after_refusal.has(history_key(machine));
}

/**
 * A daemon at this base URL answered 401 to a request that carried `sent`: every address there needs
 * pairing. When we had sent it a token, the daemon revoked this device and the offline copies of
 * those computers go. When we had none to send (its read from the credential store failed), the 401
 * says nothing about the copies, and they stay. A refusal of a token that is no longer the one sent
 * there (a pairing replaced it while the request was out) says nothing about the new one; nor does a
 * refusal that comes once no token is sent there any more.
 */
export function unauthorized_at(
  app: PairingState,
  history: HistoryBridge,
  baseUrl: string,
  sent: string | undefined,
  store: TokenStore = tokens,
  log: Log = app_log,
): void {
  const current = token_for(app, baseUrl, store);
  if (sent !== current) {
    // With no token kept any more, a late refusal is one more answer to a revocation already
    // acted on (or to a pairing removed): nothing was replaced, and there is nothing left to mark.
    if (current !== undefined) log(`${baseUrl} refused a credential that has since been replaced; ignored`, "event");
    return;
  }
  const credentialSent = current !== undefined;
  for (const machine of app.state.machines) {
    const hit = machine.addresses.filter((a) => trim_base_url(a.url) === baseUrl);
    if (hit.length === 0) continue;
    const key = history_key(machine);
    if (!credentialSent) kept_after_refusal.add(key);
    else kept_after_refusal.delete(key);
    for (const address of hit) app.markNeedsPairing(machine.id, address.id);
    if (!credentialSent) continue;
    history.remove(history_key(machine), null).catch((error: unknown) => {
      log(`removing the local copy failed: ${message_of(error)}`, "error");
    });
  }
}
