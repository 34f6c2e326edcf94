import { useEffect, useState } from "react";
import { log } from "../bridge/app-log";
import type { UpdatePhase, UpdateState } from "./update-state";

// The updater's code loads after the first frame. Whichever road brings it (the launch check, or
// Settings opened later after a first load failed), it announces its state here, so that what
// follows the phase follows it from then on.
let loaded: UpdateState | null = null;
const waiting = new Set<(updates: UpdateState) => void>();

/** Called by the updater's module as it loads. */
export function updater_loaded(updates: UpdateState): void {
  loaded = updates;
  for (const take of [...waiting]) take(updates);
  waiting.clear();
}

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

/** The phase of updating as it moves on: "idle" until the updater's code is there. */
export function useUpdatePhase(): UpdatePhase {
  const [phase, setPhase] = useState<UpdatePhase>("idle");
  useEffect(() => {
    let stop = () => {};
    const follow = (updates: UpdateState) => {
      const take = () => setPhase(updates.state.phase);
      stop = updates.subscribe(take);
      take();
    };
    // The launch check brings the code; a Settings page brings it too when that load failed.
    if (loaded) follow(loaded);
    else waiting.add(follow);
    return () => {
      waiting.delete(follow);
      stop();
    };
  }, []);
  return phase;
}
