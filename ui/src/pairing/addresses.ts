import type { Address, Machine } from "../stores/app-state";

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
