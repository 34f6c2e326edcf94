import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeDaemon, answer, make_store, session, turn, until } from "./fake-daemon";
import { CHECK_TURNS } from "./unconfirmed";

// A message whose POST got no answer: it counts as arrived once its turn shows, as not arrived only
// on proof (its conversation gone, the daemon started again), and until then it stays not
// confirmed, its words shown and Send held, checked again and again.

let daemon: FakeDaemon;
type Store = ReturnType<typeof make_store>["store"];
const WORDS = "Studio Mac did not answer in time. Your message is not confirmed yet.";
const never = () => new Promise<never>(() => {});
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function gate() {
  let open!: () => void;
  const opened = new Promise<void>((r) => (open = r));
  return { opened, open };
}

beforeEach(async () => {
  daemon = await new FakeDaemon().start();
  daemon.on("GET /health", { body: { apiVersion: 3, features: ["sessionHistory"] } });
});
afterEach(() => daemon.close());

/** Conversation `s` with two finished turns, open (or a new chat beside it). */
async function bound(open = true) {
  const t = make_store();
  daemon
    .on("GET /sessions", { body: { sessions: [session("s")] } })
    .on("GET /sessions/s/history", { body: answer("s", [turn("s", 1), turn("s", 2)], { rev: 4 }) });
  await t.store.setMachine("m", daemon.url, open ? "s" : null, "m", "Studio Mac");
  await until(() => t.store.ready && !t.store.loading && t.store.sync === "" && t.store.tasks.length === (open ? 2 : 0), "bound");
  t.store.unconfirmed.backoff = [40];
  return t;
}

/** The conversation as the daemon holds it once the message's turn (`s-t3`) has started, or before. */
function history_of_s(started: () => boolean) {
  daemon.on("GET /sessions/s/history", (req) => {
    const turns = [turn("s", 1), turn("s", 2), ...(started() ? [turn("s", 3, { prompt: "Hello", status: "running" })] : [])];
    return { body: answer("s", req.query.get("limit") === String(CHECK_TURNS) ? turns.slice(-CHECK_TURNS) : turns, { rev: started() ? 6 : 4 }) };
  });
}

/** Sends "Hello"; the POST is never answered and runs out of time after 300 ms, while `during` runs. */
async function send_unanswered(store: Store, during: () => Promise<void> = async () => {}) {
  store.requestTimeoutMs = 300;
  daemon.on("POST /tasks", never);
  const sending = store.submit("Hello");
  await until(() => daemon.requests("POST /tasks").length === 1, "the POST");
  store.requestTimeoutMs = 5_000;
  await during();
  expect(await sending).toBe(false);
}

describe("what the window learns while the POST waits", () => {
  it("a focus recovery that reads the message's own turn does not make it 'not arrived': it settles as arrived", async () => {
    const { store } = await bound();
    let started = false;
    history_of_s(() => started);
    await send_unanswered(store, async () => {
      // The daemon starts the turn but its answer never comes; the window's focus reads the conversation.
      started = true;
      store.resync();
      await until(() => store.tasks.some((t) => t.id === "s-t3"), "the focus recovery");
    });
    await until(() => store.delivered !== null, "the check");
    expect(store.delivered).toMatchObject({ prompt: "Hello", sessionId: "s" });
    expect([store.error, store.canSend || store.busy]).toEqual(["", true]);
  });

  it("from a new chat, a list that shows the conversation it started opens that conversation", async () => {
    const { store } = await bound(false);
    let started = false;
    daemon.on("GET /sessions", () => ({ body: { sessions: [...(started ? [session("n", { title: "Hello" })] : []), session("s")] } }));
    daemon.on("GET /sessions/n/history", { body: answer("n", [turn("n", 1, { prompt: "Hello" })], { rev: 1 }) });
    await send_unanswered(store, async () => {
      started = true;
      // The global stream opened again and the list was read.
      await store.relist();
      expect(store.sessions.map((s) => s.id)).toContain("n");
    });
    await until(() => store.sessionId === "n" && store.tasks.length === 1, "the new conversation opened");
    expect(store.delivered?.prompt).toBe("Hello");
    expect(daemon.requests("POST /tasks").length).toBe(1);
  });
});

describe("a daemon that shows no turn yet", () => {
  it("is no proof: the words stay, Send is held, the check repeats, and the turn once it shows settles it as arrived", async () => {
    const { store } = await bound();
    let started = false;
    history_of_s(() => started);
    await send_unanswered(store);
    const reads = () => daemon.requests("GET /sessions/s/history").filter((r) => r.query.limit === String(CHECK_TURNS)).length;
    await until(() => reads() >= 3, "checks on a back-off");
    expect([store.error, store.canSend, store.unconfirmedHere, store.delivered]).toEqual([WORDS, false, true, null]);
    // Another press of Send does not send it a second time.
    expect(await store.submit("Hello")).toBe(false);
    started = true;
    await until(() => store.delivered !== null, "settled");
    await until(() => store.tasks.some((t) => t.id === "s-t3"), "the turn shown");
    expect(store.error).toBe("");
    expect(daemon.requests("POST /tasks").length).toBe(1);
  });

  it.each([
    ["an event of the conversation it was sent to", true, "event"],
    ["a read of that conversation (the window's focus)", true, "focus"],
    ["that conversation opened again", true, "open"],
    ["from a new chat, an event of a conversation new here", false, "event"],
    ["from a new chat, the list read again as the stream opens", false, "list"],
  ] as const)("checks at once, without waiting for the back-off, on %s", async (_name, open, what) => {
    const { store } = await bound(open);
    store.unconfirmed.backoff = [60_000];
    let started = false;
    history_of_s(() => started);
    daemon.on("GET /sessions", () => ({ body: { sessions: [...(started ? [session("n", { title: "Hello" })] : []), session("s")] } }));
    daemon.on("GET /sessions/n/history", { body: answer("n", [turn("n", 1, { prompt: "Hello", status: "running" })], { rev: 1 }) });
    await send_unanswered(store);
    // The check reads the conversation's newest turn, or (from a new chat) the list after the binding's.
    const checks = () =>
      open ? daemon.requests("GET /sessions/s/history").filter((r) => r.query.limit === String(CHECK_TURNS)).length : daemon.requests("GET /sessions").length - 1;
    await until(() => checks() > 0, "the first check");
    const first = checks();
    await sleep(100);
    expect([checks(), store.unconfirmedHere]).toEqual([first, true]);
    started = true;
    if (what === "focus") store.resync();
    else if (what === "open") {
      store.newChat();
      await store.open("s");
    }
    else if (what === "list") await store.relist();
    else if (open) store.applySession(session("s", { status: "running", activeTaskId: "s-t3" }) as never);
    else store.applySession(session("n", { title: "Hello", status: "running", activeTaskId: "n-t1" }) as never);
    await until(() => store.delivered !== null, "settled by the event");
    expect(store.delivered?.sessionId).toBe(open ? "s" : "n");
  });

  it.each([
    ["the conversation gone (404)", "gone"],
    ["the daemon started again since the send", "restart"],
  ] as const)("is settled as not arrived on proof: %s; Send is offered again, the draft kept", async (_name, proof) => {
    const { store } = await bound();
    history_of_s(() => false);
    await send_unanswered(store);
    await until(() => daemon.requests("GET /sessions/s/history").some((r) => r.query.limit === String(CHECK_TURNS)), "the first check");
    await sleep(100);
    expect(store.unconfirmedHere).toBe(true);
    if (proof === "gone") daemon.on("GET /sessions/s/history", { status: 404, body: { error: "not found" } });
    else {
      // The restart cut the event stream: it opens again, and its first event's id goes back.
      await store.relist();
      store.restarted();
    }
    await until(() => !store.unconfirmedHere, "settled");
    expect([store.error, store.canSend, store.delivered]).toEqual(["", true, null]);
  });

  it("settles as arrived when another turn was queued after the message's own", async () => {
    const { store } = await bound();
    let started = false;
    daemon.on("GET /sessions/s/history", (req) => {
      const ours = [turn("s", 3, { prompt: "Hello", status: "running" }), turn("s", 4, { prompt: "From another device", status: "queued" })];
      const turns = [turn("s", 1), turn("s", 2), ...(started ? ours : [])];
      const limit = Number(req.query.get("limit") ?? "20");
      return { body: answer("s", turns.slice(-limit), { rev: started ? 6 : 4 }) };
    });
    await send_unanswered(store);
    expect(store.unconfirmedHere).toBe(true);
    started = true;
    await until(() => !store.unconfirmedHere, "settled");
    expect([store.error, store.delivered?.prompt]).toEqual(["", "Hello"]);
    expect(daemon.requests("POST /tasks").length).toBe(1);
  });

  it("a restart seen during the send on a stream opened before it is no proof against it", async () => {
    const { store } = await bound();
    // The daemon started again and the stream opened again before the send; only the first event
    // of the new process, during the POST, shows its ids going back.
    await store.relist();
    history_of_s(() => false);
    await send_unanswered(store, async () => store.restarted());
    await until(() => daemon.requests("GET /sessions/s/history").filter((r) => r.query.limit === String(CHECK_TURNS)).length >= 3, "checks");
    expect([store.unconfirmedHere, store.canSend]).toEqual([true, false]);
  });

  it("a restart seen before the send is no proof against it", async () => {
    const { store } = await bound();
    store.restarted();
    history_of_s(() => false);
    await send_unanswered(store);
    await until(() => daemon.requests("GET /sessions/s/history").filter((r) => r.query.limit === String(CHECK_TURNS)).length >= 3, "checks");
    expect(store.unconfirmedHere).toBe(true);
  });
});

describe("a message not confirmed", () => {
  it("keeps its words in a new chat while the draft is edited, and when Health answers and the list is read again", async () => {
    const { store } = await bound(false);
    daemon.on("GET /sessions", { body: { sessions: [session("s")] } });
    await send_unanswered(store);
    expect(store.error).toBe(WORDS);
    store.draftChanged();
    expect([store.error, store.canSend]).toEqual([WORDS, false]);
    const lists = daemon.requests("GET /sessions").length;
    store.setReachable(true);
    await until(() => daemon.requests("GET /sessions").length > lists + 1, "the list read again");
    await sleep(50);
    expect([store.error, store.canSend]).toEqual([WORDS, false]);
  });

  it("is kept while another computer is bound, and said and checked again when its computer is bound back", async () => {
    const { store } = await bound();
    history_of_s(() => false);
    await send_unanswered(store);
    const other = await new FakeDaemon().start();
    try {
      other.on("GET /health", { body: { apiVersion: 3, features: [] } }).on("GET /sessions", { body: { sessions: [] } });
      await store.setMachine("o", other.url, null, "o", "Other");
      await until(() => store.ready, "the other computer");
      expect([store.error, store.canSend]).toEqual(["", true]);
    } finally {
      await other.close();
    }
    history_of_s(() => true);
    await store.setMachine("m", daemon.url, "s", "m", "Studio Mac");
    await until(() => store.delivered !== null, "checked again and settled");
    expect(store.delivered?.sessionId).toBe("s");
  });

  it("a second one in another view does not replace the first", async () => {
    const { store } = await bound();
    history_of_s(() => false);
    await send_unanswered(store);
    store.newChat();
    daemon.on("GET /sessions", { body: { sessions: [session("s")] } });
    await send_unanswered(store);
    expect(store.unconfirmedHere).toBe(true);
    await store.open("s");
    await until(() => !store.loading, "opened");
    expect([store.error, store.canSend]).toEqual([WORDS, false]);
    history_of_s(() => true);
    await until(() => store.delivered?.sessionId === "s", "the first settled");
    store.newChat();
    expect([store.error, store.unconfirmedHere]).toEqual([WORDS, true]);
  });

  it("is sent once more only when the user asks: Send again posts it as it was sent and lets the draft go", async () => {
    const { store } = await bound();
    history_of_s(() => false);
    await send_unanswered(store);
    const t3 = turn("s", 3, { prompt: "Hello", status: "queued" }).task;
    daemon.on("POST /tasks", { body: t3 });
    expect(await store.sendAgain()).toBe(true);
    expect(daemon.requests("POST /tasks").map((r) => r.body)).toEqual([
      { prompt: "Hello", sessionId: "s" },
      { prompt: "Hello", sessionId: "s" },
    ]);
    expect([store.error, store.unconfirmedHere, store.delivered?.prompt]).toEqual(["", false, "Hello"]);
    expect(store.tasks.map((t) => t.id)).toContain("s-t3");
  });
  it("Send again with another failure showing keeps the message watched instead of letting it go unsent", async () => {
    const { store } = await bound();
    history_of_s(() => false);
    await send_unanswered(store);
    daemon.on("PATCH /sessions/s", { status: 500, body: { error: "The title could not be changed." } });
    await store.patchSession("s", { title: "Renamed" });
    expect(store.error).toBe("The title could not be changed.");
    expect(await store.sendAgain()).toBe(false);
    expect(daemon.requests("POST /tasks")).toHaveLength(1);
    expect([store.unconfirmedHere, store.canSend]).toEqual([true, false]);
    // Its turn still settles it once it shows.
    history_of_s(() => true);
    await until(() => store.delivered?.sessionId === "s", "settled as arrived");
  });
});

describe("a daemon reset during a send", () => {
  it("does not drop the POST's answer: the send counts and its turn shows", async () => {
    const { store } = await bound();
    const answered = gate();
    daemon.on("POST /tasks", async () => {
      await answered.opened;
      return { body: turn("s", 3, { prompt: "Hello", status: "queued" }).task };
    });
    history_of_s(() => true);
    const sending = store.submit("Hello");
    await until(() => daemon.requests("POST /tasks").length === 1, "the POST");
    // The global stream saw the event ids go back: everything is read again.
    store.restarted();
    await store.refresh();
    answered.open();
    expect(await sending).toBe(true);
    await until(() => store.tasks.some((t) => t.id === "s-t3"), "the turn shown");
    expect(store.error).toBe("");
  });
});
