/** Distance from the bottom within which the view keeps following new activity. */
export const STUCK_PX = 48;
/** Older turns are fetched when the view is this close to its top. */
export const OLDER_PX = 400;

export interface ChangeKeyInput {
  sessionId: string | null;
  lastItemId: string | undefined;
  taskId: string | undefined;
  taskStatus: string | undefined;
  activityCount: number;
  questionCount: number;
  lastContentLength: number;
}

/** What must move for a stuck view to scroll; a growing reply counts only by its length. */
export function change_key(k: ChangeKeyInput): string {
  return [k.sessionId ?? "", k.lastItemId ?? "", k.taskId ?? "", k.taskStatus ?? "", k.activityCount, k.questionCount, k.lastContentLength].join("|");
}

export function is_stuck(el: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight < STUCK_PX;
}

/** Whether older turns should be asked for now. */
export function wants_older(
  el: { scrollHeight: number; scrollTop: number; clientHeight: number },
  store: { hasOlder: boolean; olderLoading: boolean; olderError: string },
): boolean {
  if (!store.hasOlder || store.olderLoading || store.olderError) return false;
  return el.scrollTop <= OLDER_PX || el.scrollHeight - el.clientHeight <= OLDER_PX;
}
