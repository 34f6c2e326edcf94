import { useEffect } from "react";
import { updates } from "./update-state";

/** Checks for an update once when the window's root mounts. */
export function useLaunchCheck(): void {
  useEffect(() => void updates.check(), []);
}
