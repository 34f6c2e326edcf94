import type { Address, Machine } from "../stores/app-state";

// Pure helpers about a computer's addresses: which one is in use, where requests go, and how an
// address is named to the user.

/** The address in use: the one named by `route`, else the first. */
export function route_address(machine: Machine): Address | undefined {
  return machine.addresses.find((a) => a.id === machine.route) ?? machine.addresses[0];
}

export function needs_pairing(machine: Machine): boolean {
  const route = route_address(machine);
  return !route || route.needsPairing === true;
}

/** A URL trimmed, with one trailing "/" removed. */
export function trim_base_url(url: string): string {
  const trimmed = url.trim();
  return trimmed.endsWith("/") ? trimmed.slice(0, -1) : trimmed;
}

/** Where requests to the computer go; empty without an address. */
export function base_url(machine: Machine): string {
  const route = route_address(machine);
  return route ? trim_base_url(route.url) : "";
}

function parse_url(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/** The host name of a URL in lower case, without IPv6 brackets or a trailing "."; null when it is no URL. */
export function host_name(text: string): string | null {
  const url = parse_url(text);
  if (!url) return null;
  let host = url.hostname.toLowerCase();
  if (host.startsWith("[") && host.endsWith("]")) host = host.slice(1, -1);
  if (host.endsWith(".")) host = host.slice(0, -1);
  return host;
}

/**
 * The value of a dotted IPv4 address as an unsigned number, or null. Exactly four groups of one to
 * three decimal digits; a group above 255 makes it no address.
 */
export function ipv4_value(text: string): number | null {
  const groups = text.split(".");
  if (groups.length !== 4) return null;
  let value = 0;
  for (const group of groups) {
    if (group.length < 1 || group.length > 3) return null;
    for (const ch of group) if (ch < "0" || ch > "9") return null;
    const n = Number(group);
    if (n > 255) return null;
    value = value * 256 + n;
  }
  return value;
}

/** Whether an IPv4 value lies in the network given by its first address and prefix length. */
export function in_ipv4_network(value: number, network: number, prefix: number): boolean {
  if (prefix <= 0) return true;
  const mask = (0xffffffff << (32 - prefix)) >>> 0;
  return ((value & mask) >>> 0) === ((network & mask) >>> 0);
}

const PRIVATE_V4: [string, number][] = [
  ["10.0.0.0", 8],
  ["172.16.0.0", 12],
  ["192.168.0.0", 16],
  ["169.254.0.0", 16],
];

export type AddressKind = "LAN" | "Remote";

/** "LAN" for local-network hosts (.local, private and link-local ranges), "Remote" for all else. */
export function address_kind(url: string): AddressKind {
  const host = host_name(url);
  if (host === null) return "Remote";
  if (host.endsWith(".local")) return "LAN";
  const v4 = ipv4_value(host);
  if (v4 !== null) {
    return PRIVATE_V4.some(([net, prefix]) => in_ipv4_network(v4, ipv4_value(net)!, prefix)) ? "LAN" : "Remote";
  }
  if (host.includes(":") && (host.startsWith("fe80") || host.startsWith("fc") || host.startsWith("fd"))) return "LAN";
  return "Remote";
}

/**
 * The name an address is shown by: the user's label, else its kind; among several unlabelled
 * addresses of one kind, the second and later get their position ("LAN 2").
 */
export function address_label(machine: Machine, address: Address): string {
  const own = typeof address.label === "string" ? address.label.trim() : "";
  if (own) return own;
  const kind = address_kind(address.url);
  const same = machine.addresses.filter(
    (a) => !(typeof a.label === "string" && a.label.trim()) && address_kind(a.url) === kind,
  );
  const position = same.findIndex((a) => a.id === address.id);
  return position > 0 ? `${kind} ${position + 1}` : kind;
}

/** The label a new address at this origin would get among the computer's addresses. */
export function label_for_new_address(machine: Machine, origin: string): string {
  const probe: Address = { id: "\u0000new", url: origin };
  return address_label({ ...machine, addresses: [...machine.addresses, probe] }, probe);
}

/** Host and port of a URL, or the text itself when it is not a URL. */
export function host_text(url: string): string {
  return parse_url(url)?.host ?? url;
}

/** Whether a stored url can reach a daemon: an http or https URL with a host. */
export function usable_url(url: string): boolean {
  try {
    const parsed = new URL(url.trim());
    return (parsed.protocol === "http:" || parsed.protocol === "https:") && parsed.host !== "";
  } catch {
    return false;
  }
}

/** Two URLs with equal origins; text that is not a URL never matches. */
export function same_origin(a: string, b: string): boolean {
  const x = parse_url(a.trim());
  const y = parse_url(b.trim());
  if (!x || !y || x.origin === "null") return false;
  return x.origin === y.origin;
}

/** A computer's name before the user gives one: taken from its daemon's host. */
export function default_computer_name(origin: string): string {
  const host = host_name(origin);
  if (host === null) return "Computer";
  if (ipv4_value(host) !== null || host.includes(":")) return host;
  const first = host.split(".")[0];
  return first || "Computer";
}
