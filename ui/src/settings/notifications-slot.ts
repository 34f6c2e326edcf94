import type { ComponentType } from "react";

/** The notifications page, set by the notifications area once it exists; the item shows with it. */
export let NotificationsPage: ComponentType | null = null;
export function set_notifications_page(page: ComponentType | null): void {
  NotificationsPage = page;
}
