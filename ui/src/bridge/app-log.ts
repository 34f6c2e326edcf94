import { Store } from "../stores/store";

export type LogKind = "event" | "info" | "error";

export interface LogLine {
  id: number;
  at: string;
  kind: LogKind;
  text: string;
}

export const APP_LOG_LIMIT = 2000;

/** The in-app log shown under Settings; memory only, empty after every page load. */
export class AppLog extends Store<readonly LogLine[]> {
  private nextId = 1;

  constructor(private readonly now: () => Date = () => new Date()) {
    super([]);
  }

  add(text: string, kind: LogKind = "event"): LogLine {
    const line: LogLine = { id: this.nextId++, at: this.now().toLocaleTimeString(), kind, text };
    const lines = [...this.current, line];
    this.replace(lines.length > APP_LOG_LIMIT ? lines.slice(lines.length - APP_LOG_LIMIT) : lines);
    return line;
  }

  clear(): void {
    this.replace([]);
  }
}

export const appLog = new AppLog();

/** The one way the front end reports diagnostics to the user. */
export function log(text: string, kind?: LogKind): void {
  appLog.add(text, kind);
}
