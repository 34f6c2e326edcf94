import { useLayoutEffect, useMemo, useRef } from "react";
import type { Machine } from "../stores/app-state";
import { useHealth } from "../daemon/health";
import { useConversations } from "../conversations/context";
import { ScreenPanel } from "./screen-panel";
import { ActivityList, DetailsSection } from "./activity-list";
import { panel_steps, questions_of, steps_of } from "./steps";

/** The side panel beside the conversation: the computer's screen, then its steps and details. */
export function LiveSidePanel({ machine }: { machine: Machine }) {
  const health = useHealth(machine).data;
  const conversation = useConversations();
  const { sessionId, session, tasks, sessions } = conversation;
  // The panel stays open from run to run: lists it cannot read are empty rather than its end.
  const activities = useMemo(() => steps_of(conversation.activities), [conversation.activities]);
  const questions = useMemo(() => questions_of(conversation.questions), [conversation.questions]);
  const steps = useMemo(() => panel_steps(activities, questions, tasks, session), [activities, questions, tasks, session]);
  const scroller = useRef<HTMLDivElement>(null);
  // The newest step stays in sight as steps arrive and when another conversation opens.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [steps.length, sessionId]);
  return (
    <div className="flex h-full flex-col">
      {!machine.local && (
        <ScreenPanel
          machine={machine}
          health={health}
          sessionId={sessionId ?? undefined}
          revision={conversation.revision}
          activities={activities}
          running={conversation.currentTask?.status === "running"}
        />
      )}
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto" data-activity-list>
        <h2 className="sticky top-0 bg-panel px-3 py-2 text-xs font-medium text-muted-foreground">Activity</h2>
        <ActivityList steps={steps} sessions={sessions} selected={!!sessionId} />
      </div>
      <DetailsSection machine={machine} health={health} conversation={conversation} />
    </div>
  );
}
