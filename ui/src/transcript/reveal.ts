import { useEffect, useState } from "react";

// Bringing a step's row into view from outside the transcript (the side panel's Activity list).
// A step inside a collapsed group has no row until its group opens, so the group is asked first and
// scrolls once its rows are there.
const OPEN_FOR_STEP = "qel:open-for-step";

function scroll_to_row(activityId: string): boolean {
  const row = document.getElementById(`act-${activityId}`);
  row?.scrollIntoView({ block: "center", behavior: "smooth" });
  return !!row;
}

export function reveal_activity(activityId: string) {
  if (!scroll_to_row(activityId)) window.dispatchEvent(new CustomEvent<string>(OPEN_FOR_STEP, { detail: activityId }));
}

/** Opens a collapsed group when one of its steps is to be revealed, then scrolls to that step. */
export function useOpenForReveal(activities: readonly { id: string }[], open: () => void) {
  const [pending, setPending] = useState<string | null>(null);
  useEffect(() => {
    const onReveal = (e: Event) => {
      const id = (e as CustomEvent<string>).detail;
      if (!activities.some((a) => a.id === id)) return;
      open();
      setPending(id);
    };
    window.addEventListener(OPEN_FOR_STEP, onReveal);
    return () => window.removeEventListener(OPEN_FOR_STEP, onReveal);
  }, [activities, open]);
  useEffect(() => {
    if (pending !== null && scroll_to_row(pending)) setPending(null);
  });
}
