import { bench, describe } from "vitest";
import { AppLog } from "../bridge/app-log";
import { MemoryHistoryBridge } from "../history/bridge";
import { FakeStream, turn } from "./fake-daemon";
import { ConversationStore } from "./store";

// Applying the per-turn message events of one long reply: each event carries the whole text so
// far, so the cost per event grows with the reply. Prints the time per event overall and around
// the 10,000th event, in a conversation that already shows 200 turns.

const EVENTS = 10_000;
const WORDS = ["the ", "agent ", "writes ", "a ", "long ", "reply ", "with ", "`code` ", "and ", "**bold** ", "text\n"];

function run(): { mean: number; last: number; size: number } {
  // The in-app log as the page has it: every event adds a line, the last 2000 are kept.
  const log = new AppLog();
  const streams: FakeStream[] = [];
  const store = new ConversationStore(
    () => {},
    (text) => log.add(text, "event"),
    (url, options) => {
      const s = new FakeStream(url, options);
      streams.push(s);
      return s;
    },
    new MemoryHistoryBridge(),
  );
  const turns = Array.from({ length: 200 }, (_, i) => turn("s", i + 1));
  const running = turn("s", 201, { status: "running", eventId: 0 });
  store.url = "http://127.0.0.1:1";
  store.ready = true;
  store.sessionId = "s";
  store.session = { id: "s", messages: [...turns, running].flatMap((t) => t.messages) };
  store.tasks = [...turns, running].map((t) => t.task);
  store.subscribe();
  const stream = streams[0];
  // The event texts are made beforehand: only the store's work is timed.
  let text = "";
  const datas: string[] = [""];
  for (let id = 1; id <= EVENTS; id++) {
    text += WORDS[id % WORDS.length];
    datas.push(JSON.stringify({ id, messageId: "r1", role: "assistant", message: text }));
  }
  const start = performance.now();
  let lastStart = 0;
  for (let id = 1; id <= EVENTS; id++) {
    if (id === EVENTS - 99) lastStart = performance.now();
    stream.send("message", datas[id]);
  }
  const end = performance.now();
  if (store.session.messages!.at(-1)!.content !== text) throw new Error("the reply was not applied");
  return { mean: (end - start) / EVENTS, last: (end - lastStart) / 100, size: text.length };
}

/** Time from `open` to the change that shows the first turn of a 200-turn saved conversation. */
async function open_from_copy(): Promise<number> {
  const bridge = new MemoryHistoryBridge();
  const turns = Array.from({ length: 200 }, (_, i) => {
    const t = turn("s", i + 1);
    t.messages[1].content = "A reply of a few lines with `code`.\n\n```ts\nconst x = 1;\n```\n".repeat(8);
    return t;
  });
  await bridge.save("m", { id: "s", title: "Long" }, 200, turns, true, []);
  let shown: (() => void) | null = null;
  const store: ConversationStore = new ConversationStore(
    () => {
      if (shown && store.tasks.length > 0) shown();
    },
    () => {},
    (url, options) => new FakeStream(url, options),
    bridge,
  );
  // Bound offline: the daemon is never reached, only the copy is read.
  store.url = "http://127.0.0.1:1";
  store.key = "m";
  store.ready = true;
  store.history = true;
  store.sync = "offline";
  const start = performance.now();
  await new Promise<void>((resolve) => {
    shown = resolve;
    void store.open("s");
  });
  return performance.now() - start;
}

describe("conversation store", () => {
  bench(
    "open a 200-turn conversation from the offline copy",
    async () => {
      const ms = await open_from_copy();
      console.log(`conversation store: 200-turn conversation from the offline copy: first turn shown after ${ms.toFixed(2)} ms`);
    },
    { iterations: 5, time: 0, warmupIterations: 0 },
  );

  bench(
    `apply ${EVENTS} message events of a long reply`,
    () => {
      const r = run();
      console.log(
        `conversation store: ${EVENTS} message events, reply ${(r.size / 1024).toFixed(0)} KiB: ` +
          `${(r.mean * 1000).toFixed(1)} µs per event on average, ${(r.last * 1000).toFixed(1)} µs per event at the last 100`,
      );
    },
    { iterations: 3, time: 0, warmupIterations: 0 },
  );
});
