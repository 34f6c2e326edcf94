/** What the desktop shell defines on the page before any of our scripts run. */
export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface QelShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (event: NativeEvent) => void, once?: boolean): number;
  /** What the program knew when it served this page; read without a call. */
  startup?: Record<string, unknown>;
}

declare global {
  interface Window {
    __QEL__?: QelShell;
  }
}

function shell(): QelShell | undefined {
  const w = (globalThis as { window?: Window }).window;
  const marker = w?.__QEL__;
  return typeof marker === "object" && marker !== null ? marker : undefined;
}

/** True when the page runs inside the desktop shell; false in a plain browser (the preview). */
export function shell_present(): boolean {
  return shell() !== undefined;
}

/** A fact the program gave the page at its start (`window.__QEL__.startup`); undefined without it. */
export function startup_fact<T>(name: string): T | undefined {
  return shell()?.startup?.[name] as T | undefined;
}

/** Raised when a native facility is asked for outside the shell: callers check presence first. */
export class NoShellError extends Error {
  constructor(cmd: string) {
    super(`${cmd} needs the desktop app`);
    this.name = "NoShellError";
  }
}

function as_error(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : JSON.stringify(reason));
}

/**
 * Calls a named native command. Resolves with its JSON result (an ArrayBuffer for raw-byte answers)
 * and rejects with an Error whose message is the command's error text.
 */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const qel = shell();
  if (!qel) throw new NoShellError(cmd);
  try {
    return (await qel.invoke(cmd, args ?? {})) as T;
  } catch (reason) {
    throw as_error(reason);
  }
}

export type Unlisten = () => Promise<void>;

/**
 * Registers a handler for a named native event from any source. Resolves with the function that
 * unregisters it. In the browser preview there are no native events: nothing is registered.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: NativeEvent<T>) => void,
): Promise<Unlisten> {
  const qel = shell();
  if (!qel) return async () => {};
  const callback = qel.transformCallback(handler as (event: NativeEvent) => void);
  const eventId = await invoke<number>("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: callback,
  });
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

/** A channel for a native command's progress messages: its id goes in the command's arguments. */
export function listen_channel<T>(handler: (message: T) => void): number {
  const qel = shell();
  if (!qel) throw new NoShellError("channel");
  return qel.transformCallback((message) => handler(message as unknown as T));
}

/** "Mac" anywhere in the platform or user-agent text, any case. */
export function is_mac(): boolean {
  const nav = (globalThis as { navigator?: Navigator }).navigator;
  if (!nav) return false;
  return /mac/i.test(nav.platform ?? "") || /mac/i.test(nav.userAgent ?? "");
}
