import { trim_base_url } from "./addresses";
import { check_device_name, type PairingLink } from "./link";

// The two requests that make and end a pairing. Neither goes through the daemon client: POST /pair
// carries no credential, and DELETE /pair sends the token of an address that may be on its way out.

export interface PairResponse {
  serverId: string;
  clientId: string;
  token: string;
  computerName?: string;
}

export const COMPUTER_NAME_MAX_CHARS = 128;

export class PairingError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "PairingError";
  }
}

type Json = Record<string, unknown>;

const text_or = (value: unknown, fallback: string) => (typeof value === "string" && value !== "" ? value : fallback);

/** Posts the invite of a pairing link with this device's name; gives the daemon's answer. */
export async function pair(link: PairingLink, deviceName: string, fetcher: typeof fetch = fetch): Promise<PairResponse> {
  const nameProblem = check_device_name(deviceName);
  if (nameProblem) throw new PairingError(nameProblem);
  let response: Response;
  try {
    response = await fetcher(`${link.origin}/pair`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ invite: link.invite, name: deviceName.trim() }),
      redirect: "error",
      cache: "no-store",
    });
  } catch (error) {
    const cause = error instanceof Error ? error.message : String(error);
    throw new PairingError(
      `Could not reach ${link.origin}. Check the network or VPN and that the computer is awake. (${cause})`,
    );
  }
  let body: Json = {};
  try {
    const parsed: unknown = await response.json();
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) body = parsed as Json;
  } catch {
    // an unreadable body counts as empty
  }
  const { status } = response;
  if (status === 401 || body.code === "pairing_closed") {
    throw new PairingError("This pairing link is invalid, expired or already used. Run qeld link on that computer again.");
  }
  if (status === 400) throw new PairingError(`qeld rejected the pairing request: ${text_or(body.error, "invalid request")}.`);
  if (status === 503) {
    throw new PairingError(
      "The computer could not save the pairing. Ask its administrator to check qeld's storage, then try again.",
    );
  }
  if (status === 404 || status === 405) throw new PairingError("This qeld does not support pairing. Update qeld on the computer.");
  if (status < 200 || status > 299) throw new PairingError(`Pairing failed: ${text_or(body.error, `HTTP ${status}`)}`);
  const { token, clientId, serverId } = body;
  if (typeof token !== "string" || token === "" || typeof clientId !== "string" || typeof serverId !== "string") {
    throw new PairingError("Invalid pairing response from qeld.");
  }
  if (serverId !== link.serverId) {
    throw new PairingError(
      "The computer answered with a different server ID than the link. Check the address and run qeld link again.",
    );
  }
  const answer: PairResponse = { serverId, clientId, token };
  if (typeof body.computerName === "string") {
    const name = Array.from(body.computerName.trim()).slice(0, COMPUTER_NAME_MAX_CHARS).join("");
    if (name) answer.computerName = name;
  }
  return answer;
}

export type RemovalOutcome = "removed" | "unsupported" | "failed";

export const UNPAIR_TIMEOUT_MS = 5000;

/** Asks a daemon to forget this device. A token it no longer knows counts as removed. */
export async function unpair(
  url: string,
  token: string,
  fetcher: typeof fetch = fetch,
  timeoutMs = UNPAIR_TIMEOUT_MS,
): Promise<RemovalOutcome> {
  try {
    const response = await fetcher(`${trim_base_url(url)}/pair`, {
      method: "DELETE",
      headers: { Authorization: `Bearer ${token}` },
      redirect: "error",
      cache: "no-store",
      signal: AbortSignal.timeout(timeoutMs),
    });
    const { status } = response;
    if ((status >= 200 && status <= 299) || status === 401 || status === 404) return "removed";
    return status === 405 ? "unsupported" : "failed";
  } catch {
    return "failed";
  }
}
