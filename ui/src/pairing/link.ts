// The pairing link that "qeld link" prints, and the name this app is listed by on a daemon.

export interface PairingLink {
  origin: string;
  invite: string;
  serverId: string;
  /** Plain http: the token travels unencrypted unless the network itself is trusted. */
  insecure: boolean;
}

export const LINK_ERRORS = {
  empty: "Paste the pairing link printed by qeld link.",
  notUrl: "This is not a valid link. Copy the full link printed by qeld link.",
  scheme: "Pairing links start with http:// or https://.",
  credentials: "Pairing links cannot contain a user name or password.",
  path: "This is not a qeld pairing link: the address must end in /pair.",
  query: "Pairing links have no query string. Copy the link exactly as printed.",
  malformed: "The pairing link is malformed. Run qeld link again.",
  version: "This pairing link needs a newer Qel. Update the app.",
  incomplete: "The pairing link is incomplete. Copy the whole link, including the part after #.",
} as const;

export class PairingLinkError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "PairingLinkError";
  }
}

/** Parses a pairing link; fails with the first problem found, in a fixed order. */
export function parse_pairing_link(text: string): PairingLink {
  const fail = (message: string): never => {
    throw new PairingLinkError(message);
  };
  const trimmed = text.trim();
  if (trimmed === "") fail(LINK_ERRORS.empty);
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return fail(LINK_ERRORS.notUrl);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") fail(LINK_ERRORS.scheme);
  if (url.username !== "" || url.password !== "") fail(LINK_ERRORS.credentials);
  if (url.pathname !== "/pair") fail(LINK_ERRORS.path);
  const hash = trimmed.indexOf("#");
  const beforeFragment = hash < 0 ? trimmed : trimmed.slice(0, hash);
  if (url.search !== "" || beforeFragment.includes("?")) fail(LINK_ERRORS.query);
  const params = new URLSearchParams(url.hash.slice(1));
  if (["v", "invite", "serverId"].some((key) => params.getAll(key).length > 1)) fail(LINK_ERRORS.malformed);
  const version = params.get("v");
  if (version !== null && version !== "1") fail(LINK_ERRORS.version);
  const invite = params.get("invite");
  const serverId = params.get("serverId");
  if (version === null || !invite || !serverId) fail(LINK_ERRORS.incomplete);
  return { origin: url.origin, invite: invite!, serverId: serverId!, insecure: url.protocol === "http:" };
}

/** True when the text parses as a pairing link. */
export function is_pairing_link(text: string): boolean {
  try {
    parse_pairing_link(text);
    return true;
  } catch {
    return false;
  }
}

export const DEVICE_NAME_MAX_BYTES = 128;
export const LOCAL_DEVICE_NAME = "Qel Desktop on this computer";

/** The problem with a device name, or empty text when it may be sent. */
export function check_device_name(name: string): string {
  const trimmed = name.trim();
  if (trimmed === "") return "Enter a name for this device.";
  if (new TextEncoder().encode(trimmed).length > DEVICE_NAME_MAX_BYTES) return "The device name is too long.";
  for (const ch of trimmed) {
    const code = ch.codePointAt(0)!;
    if (code <= 0x1f || (code >= 0x7f && code <= 0x9f)) return "The device name contains invalid characters.";
  }
  return "";
}

/** "Qel on Mac", "Qel on Windows" or "Qel on Linux" by the user agent, else "Qel on desktop". */
export function default_device_name(userAgent: string = globalThis.navigator?.userAgent ?? ""): string {
  const ua = userAgent.toLowerCase();
  for (const [needle, name] of [["mac", "Mac"], ["windows", "Windows"], ["linux", "Linux"]]) {
    if (ua.includes(needle)) return `Qel on ${name}`;
  }
  return "Qel on desktop";
}
