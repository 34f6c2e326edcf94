import { useEffect, useState } from "react";
import { log } from "../bridge/app-log";
import { when_updater_loaded, type UpdatePhase } from "./update-phase";

/** Checks for an update once when the window's root mounts; the updater's code comes with it. */
export function useLaunchCheck(): void {
  useEffect(() => {
    import("./update-state")
      .then(({ updates }) => void updates.check())
      .catch((error: unknown) =>
        log(`loading the updater's code failed: ${error instanceof Error ? error.message : String(error)}`, "error"),
      );
  }, []);
}

/**
 * The phase of updating as it moves on: "idle" until the updater's code is there, which the
 * launch check brings, or a Settings page when that load failed.
 */
export function useUpdatePhase(): UpdatePhase {
  const [phase, setPhase] = useState<UpdatePhase>("idle");
  useEffect(() => {
    let stop = () => {};
    const waiting = when_updater_loaded((updates) => {
      const take = () => setPhase(updates.state.phase);
      stop = updates.subscribe(take);
      take();
    });
    return () => {
      waiting();
      stop();
    };
  }, []);
  return phase;
}
