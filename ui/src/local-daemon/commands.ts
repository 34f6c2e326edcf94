import { invoke } from "../bridge/shell";
import { local_control } from "../pairing/local";
import type { LocalPermission, PairedDevice } from "./rules";

// The native commands and local control requests of this computer's daemon views.

const seg = encodeURIComponent;

export interface Invitation {
  url: string;
  expiresAt?: string | null;
}

export const local_link = () => invoke<Invitation>("local_link");
export const local_open_settings = (url: string) => invoke<unknown>("local_open_settings", { url });
export const local_reveal_qeld = () => invoke<unknown>("local_reveal_qeld");

/** The query of the paired devices: the General tab's count and the Devices & access list share it. */
export const DEVICES_KEY = ["local-clients"] as const;

export async function paired_devices(): Promise<PairedDevice[]> {
  const answer = (await local_control("GET", "/clients")) as { clients?: unknown } | null;
  return Array.isArray(answer?.clients) ? (answer.clients as PairedDevice[]) : [];
}

export const revoke_device = (id: string) => local_control("POST", `/clients/${seg(id)}/revoke`);
export const withdraw_invitations = () => local_control("DELETE", "/invitations");

export async function local_permissions(): Promise<LocalPermission[]> {
  const answer = (await local_control("GET", "/permissions")) as { permissions?: unknown } | null;
  return Array.isArray(answer?.permissions) ? (answer.permissions as LocalPermission[]).filter((p) => p && typeof p.name === "string") : [];
}

export const ask_permission = (name: string) => local_control("POST", `/permissions/${seg(name)}`);

export const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));
