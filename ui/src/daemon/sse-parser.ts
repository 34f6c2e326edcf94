export interface StreamEvent {
  /** The event's `event` field, "message" when it had none. */
  type: string;
  /** Its `data` lines joined with "\n". */
  data: string;
  /** The id in force when it was dispatched. */
  lastEventId: string;
}

/** A server-sent-events parser for one connection, fed decoded text chunk by chunk. */
export class SseParser {
  /** The id that the last dispatch put in force; what a reconnect resumes from. */
  lastEventId: string;
  /** The reconnect delay asked for by a `retry` field, once one was seen. */
  retry: number | undefined;
  /** How many comment lines came through this connection. */
  comments = 0;
  /** How many comments and ended event blocks came through: each one a sign the daemon spoke. */
  signals = 0;

  private remainder = "";
  private currentId: string;
  private type = "";
  private data: string[] = [];

  constructor(
    lastEventId: string,
    private readonly dispatch: (event: StreamEvent) => void,
  ) {
    this.lastEventId = lastEventId;
    this.currentId = lastEventId;
  }

  feed(chunk: string): void {
    const text = this.remainder + chunk;
    let start = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c === 10 /* \n */) {
        this.line(text.slice(start, i));
        start = i + 1;
      } else if (c === 13 /* \r */) {
        // Whether a line feed follows is only known from the next chunk.
        if (i + 1 === text.length) break;
        this.line(text.slice(start, i));
        if (text.charCodeAt(i + 1) === 10) i++;
        start = i + 1;
      }
    }
    this.remainder = text.slice(start);
  }

  private line(line: string): void {
    if (line === "") {
      this.signals++;
      this.lastEventId = this.currentId;
      if (this.data.length > 0) {
        this.dispatch({ type: this.type || "message", data: this.data.join("\n"), lastEventId: this.lastEventId });
      }
      this.data = [];
      this.type = "";
      return;
    }
    if (line.startsWith(":")) {
      this.comments++;
      this.signals++;
      return;
    }
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    switch (field) {
      case "data":
        this.data.push(value);
        break;
      case "event":
        this.type = value;
        break;
      case "id":
        if (!value.includes("\0")) this.currentId = value;
        break;
      case "retry":
        if (/^[0-9]+$/.test(value)) this.retry = Number(value);
        break;
    }
  }
}
