type Json = Record<string, unknown>;

/** The per-conversation desktops of the simulated computer, and the memory and disk they use. */
export class Desktops {
  list: Json[] = [];
  memory: Json = { totalBytes: 16e9, usedBytes: 0 };
  disk: Json = { totalBytes: 512e9, usedBytes: 0 };
  /** Conversations whose browser is open, so that their profile cannot be copied. */
  browserRunning = new Set<string>();
  seeded: string | null = null;

  constructor(private readonly emit: (event: string, data: unknown) => void) {}

  reset(): void {
    this.list = [];
    this.memory = { totalBytes: 16e9, usedBytes: 0 };
    this.disk = { totalBytes: 512e9, usedBytes: 0 };
    this.browserRunning.clear();
    this.seeded = null;
  }

  record(): Json {
    const desktops = [...this.list].sort((a, b) => Number(b.memoryBytes ?? 0) - Number(a.memoryBytes ?? 0));
    return { desktops, memory: this.memory, disk: this.disk };
  }

  /** Adds or replaces a conversation's desktop and tells the event streams; "closed" removes it. */
  put(desktop: Json): void {
    const id = String(desktop.sessionId ?? "");
    this.list = this.list.filter((d) => d.sessionId !== id);
    if (desktop.state !== "closed") this.list.push({ ...desktop, sessionId: id });
    this.emit("desktop", { ...desktop, sessionId: id });
  }

  close(id: string): boolean {
    const desktop = this.list.find((d) => d.sessionId === id);
    if (!desktop) return false;
    this.put({ ...desktop, state: "closed" });
    return true;
  }

  set_usage(part: "memory" | "disk", value: Json): void {
    this[part] = value;
    this.emit(part, value);
  }
}
