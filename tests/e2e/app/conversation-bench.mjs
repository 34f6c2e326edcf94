// Opening a 200-turn conversation from its offline copy in the real program, with the daemon
// gone: the time from the click on it to its first turn on screen.
import { randomUUID } from "node:crypto";
import { startApp, pageReady, invoke, freshHome, closeApp } from "./lib/harness.mjs";
import { privateBus, startSim } from "./lib/services.mjs";
import { pairThroughDialog, sendPrompt, untilShown } from "./lib/conversation.mjs";

const SERVER_ID = "srv-bench";
const TURNS = 200;
const RUNS = 9;
const BIG = "Two hundred turns";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

function bundle(seq) {
  const id = `bench-t${seq}`;
  const reply = `Turn ${seq}: here is what I found.\n\n` + "The build reads its sources, compiles them and links the program. ".repeat(12) +
    "\n\n```bash\nmake build && ctest --output-on-failure\n```";
  return {
    id,
    seq,
    rev: 1,
    cursor: null,
    data: JSON.stringify({
      task: { id, sessionId: "bench-200", status: "succeeded", seq, rev: 1, eventId: 40, createdAt: "2026-01-01T00:00:00Z" },
      messages: [
        { id: `${id}:user`, taskId: id, role: "user", content: `Question ${seq}: how does the build work?`, createdAt: "2026-01-01T00:00:00Z" },
        { id: `${id}:m1`, taskId: id, role: "assistant", content: reply, createdAt: "2026-01-01T00:00:01Z" },
      ],
      activities: [],
      questions: [],
    }),
  };
}

const home = freshHome();
const mark = randomUUID();
const bus = await privateBus({ home, secretService: false });
let sim = await startSim(["--server-id", SERVER_ID]);
const env = { ...home.env, ...bus.env, QEL_E2E_MARK: mark };
let app = await startApp({ env });
try {
  await pageReady(app);
  await sim.control("agent", "PUT", { stepMs: 0 });
  await pairThroughDialog(app, sim);
  await sendPrompt(app, "hello");
  await untilShown(app, "the first conversation", (s) => s.turns.length === 1 && s.turns[0].status === "succeeded");
  const session = { id: "bench-200", title: BIG, status: "succeeded", updatedAt: "2026-01-01T00:00:00Z", runner: "claude" };
  const saved = await invoke(app, "history_save", {
    machine: SERVER_ID,
    replace: true,
    keep: [],
    conversation: { id: session.id, session: JSON.stringify(session), syncRev: 1 },
    turns: Array.from({ length: TURNS }, (_, i) => bundle(i + 1)),
  });
  if (!saved.ok) throw new Error(`history_save: ${saved.error}`);
  await closeApp(app, mark);
  await sim.stop();
  sim = null;

  app = await startApp({ env });
  await pageReady(app);
  await untilShown(app, "the offline copy", (s) => s.view === "chat" && s.sync.startsWith("Offline") && s.turns.length === 1);
  // An offline computer starts folded in the sidebar; its conversations are opened from its list.
  await app.script(`document.querySelector("nav[aria-label='Computers'] button[aria-expanded='false']")?.click();`);
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const row = (title) => `//nav[@aria-label='Computers']//button[contains(normalize-space(), '${title}')]`;
    await app.element(row(BIG));
    await app.script(`
      window.__open = { clicked: 0, shown: 0 };
      document.addEventListener("pointerdown", () => { window.__open.clicked = performance.now(); }, { capture: true, once: true });
      const seen = () => {
        if (window.__open.shown || !window.__open.clicked) return;
        if (!document.querySelector('[data-transcript] [data-item^="bench-t"]')) return;
        window.__open.shown = performance.now();
      };
      new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });`);
    await app.click(row(BIG));
    const open = await untilShown(app, "the 200-turn conversation", (s) => s.turns.length === 20, 30000).then(() =>
      app.script("return window.__open;"));
    times.push(open.shown - open.clicked);
    // Back to the small conversation, so the next run opens the big one afresh from the copy.
    await app.click(row("hello"));
    await untilShown(app, "the small conversation", (s) => s.turns.length === 1);
  }
  console.log(
    `open a ${TURNS}-turn conversation from the offline copy (daemon gone): click to first turn in the page median ${fmt(median(times))} ` +
      `of ${RUNS} runs (min ${fmt(Math.min(...times))}, max ${fmt(Math.max(...times))}; goal < 100 ms)`,
  );
} finally {
  await closeApp(app, mark).catch(() => {});
  await sim?.stop();
  await bus.stop();
  home.remove();
}
