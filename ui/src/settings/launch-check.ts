import { useEffect } from "react";

/** Checks for an update once when the window's root mounts; the updater's code comes with it. */
export function useLaunchCheck(): void {
  useEffect(() => void import("./update-state").then(({ updates }) => updates.check()), []);
}
