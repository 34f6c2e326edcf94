import type { Machine } from "../stores/app-state";
import { useHealth } from "../daemon/health";
import { ScreenPanel } from "./screen-panel";

/** The side panel beside the conversation: the computer's screen, then its steps and details. */
export function LiveSidePanel({ machine }: { machine: Machine }) {
  const health = useHealth(machine).data;
  return (
    <div className="flex h-full flex-col">
      {!machine.local && <ScreenPanel machine={machine} health={health} />}
      <div className="min-h-0 flex-1 overflow-y-auto">
        <h2 className="sticky top-0 bg-panel px-3 py-2 text-xs font-medium text-muted-foreground">Activity</h2>
        {/* The conversation's steps and its Details section come with the transcript. */}
        <p className="px-3 text-sm text-muted-foreground" data-slot="activity">
          Steps appear here as the agent works.
        </p>
      </div>
    </div>
  );
}
