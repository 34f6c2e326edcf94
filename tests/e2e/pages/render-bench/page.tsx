// The conversation's turn list, fed by the real store: one running turn whose reply grows by one
// event at a time, each event applied and rendered before the next, as a long reply streams in.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { ConversationStore } from "../../../../ui/src/conversations/store";
import { ChangeSignal, ConversationProvider, useConversations } from "../../../../ui/src/conversations/context";
import { Transcript } from "../../../../ui/src/transcript/transcript";
import type { StreamEvent } from "../../../../ui/src/daemon/event-stream";

const BASE = "http://daemon.invalid";
const EARLIER_TURNS = 30;

function json(body: unknown): Response {
  return new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } });
}

// The daemon's answers, without a network: a conversation whose last turn is running.
function detail() {
  const tasks = [];
  const messages = [];
  for (let seq = 1; seq <= EARLIER_TURNS + 1; seq++) {
    const id = `t${seq}`;
    const running = seq === EARLIER_TURNS + 1;
    tasks.push({ id, sessionId: "s1", seq, status: running ? "running" : "succeeded", eventId: 0 });
    messages.push({ id: `${id}:user`, taskId: id, role: "user", content: `Question ${seq}` });
    if (!running) messages.push({ id: `${id}:m`, taskId: id, role: "assistant", content: `Answer ${seq}. `.repeat(40) });
  }
  return { session: { id: "s1", title: "Long reply", status: "running", messages }, tasks, rev: 1 };
}

window.fetch = async (input: RequestInfo | URL) => {
  const url = new URL(String(input instanceof Request ? input.url : input));
  if (url.pathname === "/sessions") return json({ sessions: [{ id: "s1", title: "Long reply", status: "running" }] });
  if (url.pathname === "/health") return json({ apiVersion: 3, version: "bench", features: [] });
  if (url.pathname === "/sessions/s1") return json(detail());
  return new Response("{}", { status: 404 });
};

type Listener = (event: StreamEvent) => void;
let listeners = new Map<string, Listener[]>();

const signal = new ChangeSignal();
const store = new ConversationStore(
  signal.bump,
  () => {},
  () => {
    listeners = new Map();
    return {
      addEventListener: (type: string, listener: Listener) => listeners.set(type, [...(listeners.get(type) ?? []), listener]),
      close: () => {},
      onerror: null,
    };
  },
  { load: async () => null, list: async () => [], save: async () => {}, remove: async () => {}, prune: async () => {}, clear: async () => {}, size: async () => 0 },
);

function Bench() {
  const s = useConversations();
  return (
    <div style={{ width: 760, height: 700, display: "flex", flexDirection: "column", font: "14px sans-serif" }}>
      <Transcript store={s} computer="bench" stepsOpen={false} />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <ConversationProvider store={store} signal={signal}>
    <Bench />
  </ConversationProvider>,
);

const WORDS = ["the", "build", "reads", "its", "sources,", "then", "links", "them;", "tests", "follow.", "\n"];

// Applies `count` message events of the running turn; the time of each, applied, rendered and laid out.
(window as any).bench = async (count: number): Promise<{ total: number[]; store: number[]; render: number[] }> => {
  await store.setMachine("m1", BASE, "s1");
  for (let i = 0; i < 200 && !listeners.has("message"); i++) await new Promise((r) => setTimeout(r, 10));
  const [deliver] = listeners.get("message") ?? [];
  if (!deliver) throw new Error("the store opened no turn stream");
  const times: number[] = [];
  const storeTimes: number[] = [];
  const renderTimes: number[] = [];
  let text = "";
  for (let id = 1; id <= count; id++) {
    text += (id % 12 === 0 ? "\n" : " ") + WORDS[id % WORDS.length];
    const data = JSON.stringify({ id, messageId: "m1", role: "assistant", message: text, timestamp: "2026-01-01T00:00:00Z" });
    const t0 = performance.now();
    let applied = t0;
    flushSync(() => {
      deliver({ type: "message", data, lastEventId: String(id) } as StreamEvent);
      applied = performance.now();
    });
    const rendered = performance.now();
    // Reading the height makes the browser lay the grown text out, as it must before a frame.
    if (document.body.offsetHeight < 0) throw new Error("no layout");
    const end = performance.now();
    times.push(end - t0);
    storeTimes.push(applied - t0);
    renderTimes.push(end - applied);
    void rendered;
  }
  // Markdown draws the blank lines between paragraphs as space, not text: the words are compared.
  const words = (s: string) => s.replace(/\s+/g, "");
  const shown = words(document.querySelector('article[data-task="t31"] [data-role="assistant"] .prose-qel')?.textContent ?? "");
  if (shown !== words(text)) throw new Error(`the page shows ${shown.length} characters of ${words(text).length}`);
  return { total: times, store: storeTimes, render: renderTimes };
};
