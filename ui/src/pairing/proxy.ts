import { useQuery } from "@tanstack/react-query";
import { system_proxy, type SystemProxy } from "../bridge/preview";
import { VPN_DOMAIN_SUFFIX } from "../settings";
import { host_name, in_ipv4_network, ipv4_value } from "./addresses";

// Whether a proxy program on this computer would carry the app's requests to a VPN address. The
// bypass entries come from the user's system; they are matched as plain text, never compiled into
// regular expressions, so no entry can change what the matcher does or how long it takes.

const CIDR_FORM = /^(\d{1,3}(?:\.\d{1,3}){3})\/(\d{1,2})$/;

/** "*" stands for any run of characters; every other character stands for itself. */
export function glob_matches(pattern: string, text: string): boolean {
  const parts = pattern.split("*");
  const first = parts[0];
  const last = parts[parts.length - 1];
  if (parts.length === 1) return pattern === text;
  if (text.length < first.length + last.length) return false;
  if (!text.startsWith(first) || !text.endsWith(last)) return false;
  // The middle pieces in order, each at its leftmost place after the previous one; leftmost is
  // always right when "*" is the only wildcard, so this is linear in the text per piece.
  let at = first.length;
  const end = text.length - last.length;
  for (let i = 1; i < parts.length - 1; i++) {
    const piece = parts[i];
    if (piece === "") continue;
    const found = text.indexOf(piece, at);
    if (found < 0 || found + piece.length > end) return false;
    at = found + piece.length;
  }
  return true;
}

/** Whether one bypass entry of the system's proxy settings covers a host (lower case, no brackets). */
export function bypass_matches(entry: string, host: string): boolean {
  const e = entry.trim().toLowerCase();
  if (e === "") return false;
  if (e === host) return true;
  const cidr = CIDR_FORM.exec(e);
  if (cidr) {
    const prefix = Number(cidr[2]);
    const network = ipv4_value(cidr[1]);
    const value = ipv4_value(host);
    return prefix <= 32 && network !== null && value !== null && in_ipv4_network(value, network, prefix);
  }
  if (e.includes("*")) return glob_matches(e, host);
  const domain = e.startsWith(".") ? e.slice(1) : e;
  if (ipv4_value(host) !== null || domain === "") return false;
  return host === domain || host.endsWith(`.${domain}`);
}

const VPN_RANGE = ipv4_value("100.64.0.0")!;

/** A host of the overlay VPN: under its domain suffix, or in 100.64.0.0/10. */
export function is_vpn_host(host: string, suffix: string = VPN_DOMAIN_SUFFIX): boolean {
  if (suffix && (host === suffix || host.endsWith(`.${suffix}`))) return true;
  const value = ipv4_value(host);
  return value !== null && in_ipv4_network(value, VPN_RANGE, 10);
}

/** Whether to warn that the system proxy may be in the way of this origin. */
export function proxy_blocks(origin: string, proxy: SystemProxy | null | undefined, suffix: string = VPN_DOMAIN_SUFFIX): boolean {
  if (!proxy?.enabled) return false;
  const host = host_name(origin);
  if (host === null || !is_vpn_host(host, suffix)) return false;
  return !proxy.bypass.some((entry) => bypass_matches(entry, host));
}

export const SYSTEM_PROXY_FRESH_MS = 15_000;

/** The system proxy, read while some view shows a warning spot; none in the preview or on failure. */
export function useSystemProxy(enabled = true) {
  return useQuery({
    queryKey: ["system-proxy"],
    queryFn: async () => {
      try {
        return await system_proxy();
      } catch {
        return null;
      }
    },
    staleTime: SYSTEM_PROXY_FRESH_MS,
    retry: false,
    enabled,
  });
}
