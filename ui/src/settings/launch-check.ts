import { useEffect, useState } from "react";
import type { UpdatePhase } from "./update-state";

/** Checks for an update once when the window's root mounts; the updater's code comes with it. */
export function useLaunchCheck(): void {
  useEffect(() => void import("./update-state").then(({ updates }) => updates.check()), []);
}

/** The phase of updating as it moves on: "idle" until the updater's code is there. */
export function useUpdatePhase(): UpdatePhase {
  const [phase, setPhase] = useState<UpdatePhase>("idle");
  useEffect(() => {
    let gone = false;
    let stop = () => {};
    void import("./update-state").then(({ updates }) => {
      if (gone) return;
      const follow = () => setPhase(updates.state.phase);
      stop = updates.subscribe(follow);
      follow();
    });
    return () => {
      gone = true;
      stop();
    };
  }, []);
  return phase;
}
