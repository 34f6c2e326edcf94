import type { Mentionable } from "./mentions";

// What the composer and the palette read of the conversation store, and the requests they make
// through it. The store signals every change; views read these fields again after each signal.

export interface ComposerSession extends Mentionable {
  status?: string;
  model?: string;
  effort?: string;
  waiting?: boolean;
}

export interface ComposerTask {
  id: string;
  status?: string;
}

export interface ComposerStore {
  readonly machineId: string;
  readonly sessionId: string | null;
  readonly session: ComposerSession | null;
  readonly sessions: readonly ComposerSession[];
  readonly currentTask: ComposerTask | null;
  readonly busy: boolean;
  readonly canSend: boolean;
  /** A message whose send got no answer that turned out to have arrived. */
  readonly delivered: { prompt: string; count: number; sessionId: string } | null;
  readonly submitting: boolean;
  readonly cancelling: boolean;
  readonly collab: boolean;
  readonly baseUrl: string;
  submit(
    prompt: string,
    options: { runner?: string; model?: string; effort?: string; attachments?: string[]; mentions?: string[] },
  ): Promise<boolean>;
  steer(prompt: string): Promise<boolean>;
  cancel(): Promise<unknown> | void;
  patchSession(id: string, changes: { model?: string; effort?: string }): Promise<unknown> | void;
  setHandle(id: string, handle: string, take: boolean): Promise<string>;
  /** The draft changed: in a new chat, the error of the last try gives way. */
  draftChanged(): void;
}
