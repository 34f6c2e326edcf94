import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, type PageTest } from "../lib.ts";
import { one_finished_turn, prompt, turns } from "./conversation-sync.ts";

// A message sent to a busy computer: the daemon reads the POST at once but starts its turn only
// after the window's own 30 s have run out. The message is then not confirmed (its words shown,
// Send held, the draft kept) until its turn shows, and never judged lost meanwhile.

const send_button = (page: Page) => page.getByRole("button", { name: "Send", exact: true });
const conversation = (page: Page) => page.getByRole("log", { name: "Conversation" });
const WORDS = /^qeld-sim did not answer in time\. Your message is not confirmed yet\.$/;
/** The send's own time-out is 30 s; the words show soon after, plenty for a slow machine. */
const WORDS_MS = 60_000;
/**
 * The busy daemon starts the turn 10 s after the send gave up: time to see the message held
 * meanwhile, and plenty beyond that to show the turn.
 */
const SETTLED_MS = 30_000;

export const unconfirmed_tests: PageTest[] = (
  [
    ["from an open conversation", "open"],
    ["from a new chat", "new"],
  ] as const
).map(
  ([what, road]): PageTest => ({
    name: `unconfirmed: a message whose busy computer starts its turn after the send gave up stays not confirmed, is never offered again, and settles as arrived ${what}`,
    timeoutMs: 180_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const text = "And one about snow";
      await one_finished_turn(ctx);
      if (road === "new") {
        await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
        await page.getByText("What should an agent do on qeld-sim?").waitFor();
      }
      await prompt(page).fill(text);
      await sim.control("delay", "POST", { path: "/tasks", ms: 40_000, busy: true });
      await prompt(page).press("Enter");
      const posts = async () => ((await sim.control("requests?path=/tasks", "GET")) as { method: string }[]).filter((r) => r.method === "POST").length;
      await eventually(async () => expect_equal(await posts(), 2, "POSTs that reached the daemon"), "the POST");
      // While the POST waits, the global stream is cut and opens again: the list is read anew.
      await sim.control("drop", "POST");

      const words = conversation(page).getByRole("alert").filter({ hasText: WORDS });
      await words.waitFor({ timeout: WORDS_MS });
      expect_equal(await prompt(page).inputValue(), text, "the draft kept");
      expect_true(await send_button(page).isDisabled(), "Send held while the message is not confirmed");
      await conversation(page).getByRole("button", { name: "Send again" }).waitFor();

      // Until the turn shows, the message is never taken for lost: the words stay and Send is held.
      let offered = false;
      await eventually(
        async () => {
          const shown = road === "open" ? (await turns(page).count()) === 2 : (await turns(page).count()) === 1 && (await page.getByText(text, { exact: true }).count()) > 0;
          if (!shown && (await words.count()) === 0 && (await send_button(page).isEnabled())) offered = true;
          expect_true(shown, "the message's turn shown");
          expect_equal(await prompt(page).inputValue(), "", "the draft let go");
          expect_equal(await conversation(page).getByRole("alert").count(), 0, "words shown");
        },
        "the message settled as arrived",
        SETTLED_MS + WORDS_MS,
      );
      expect_true(!offered, "Send was never offered again before the turn showed");
      const all = await sim.control("conversations", "GET");
      expect_equal(all.tasks.filter((t: { prompt: string }) => t.prompt === text).length, 1, "turns of that message on the daemon");
      if (road === "new") expect_equal(all.sessions.length, 2, "conversations on the daemon");
    },
  }),
).concat([
  {
    // A restart tells itself only through the first event of the new process, whose id goes back:
    // the restart control sends none, so the test sends one, as any later activity would.
    name: "unconfirmed: a message a restart dropped stays held until the restarted daemon's first event proves it lost, then Send is offered again with the draft",
    timeoutMs: 180_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const text = "And one about snow";
      await one_finished_turn(ctx);
      await prompt(page).fill(text);
      await sim.control("delay", "POST", { path: "/tasks", ms: 60_000, busy: true });
      await prompt(page).press("Enter");
      const words = conversation(page).getByRole("alert").filter({ hasText: WORDS });
      await words.waitFor({ timeout: WORDS_MS });
      await sim.control("restart", "POST", {});
      // Answering again without a turn is no proof: the message stays held through a few checks.
      await new Promise((r) => setTimeout(r, 3000));
      expect_equal(await words.count(), 1, "the words while nothing proves the loss");
      expect_true(await send_button(page).isDisabled(), "Send held while nothing proves the loss");
      await sim.control("events", "POST", { event: "queue", data: { running: [], queued: [] } });
      await eventually(async () => {
        expect_equal(await words.count(), 0, "the words gone");
        expect_true(await send_button(page).isEnabled(), "Send offered again");
      }, "the loss proven", SETTLED_MS);
      expect_equal(await prompt(page).inputValue(), text, "the draft kept");
      expect_equal((await sim.control("conversations", "GET")).tasks.length, 1, "turns on the daemon");
    },
  },
  {
    name: "unconfirmed: an Ask from the palette put after the new chat's draft, whose send gave up, leaves the composer once its turn shows, and the draft stays",
    timeoutMs: 180_000,
    async run(ctx) {
      const { page, sim } = ctx;
      const draft = "Rename the photos";
      const asked = "check the disk";
      await one_finished_turn(ctx);
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await prompt(page).fill(draft);
      await sim.control("delay", "POST", { path: "/tasks", ms: 40_000, busy: true });
      await page.keyboard.press("Control+k");
      const palette = page.getByRole("dialog", { name: "Search or ask an agent" });
      await palette.getByRole("textbox", { name: "Search or ask an agent" }).fill(asked);
      await palette.getByRole("option", { name: `Ask Claude Code: ${asked}` }).waitFor();
      await palette.getByRole("textbox", { name: "Search or ask an agent" }).press("Enter");
      const words = conversation(page).getByRole("alert").filter({ hasText: WORDS });
      await words.waitFor({ timeout: WORDS_MS });
      expect_equal(await prompt(page).inputValue(), `${draft}\n\n${asked}`, "the draft and the asked prompt while it is not confirmed");
      await eventually(
        async () => {
          expect_equal(await turns(page).count(), 1, "the asked prompt's turn shown");
          expect_equal(await turns(page).first().locator('[data-role="user"]').innerText(), asked, "its message");
          expect_equal(await conversation(page).getByRole("alert").count(), 0, "words shown");
          expect_equal(await prompt(page).inputValue(), draft, "the composer");
        },
        "the asked prompt settled as arrived",
        SETTLED_MS + WORDS_MS,
      );
      const all = await sim.control("conversations", "GET");
      expect_equal(all.tasks.filter((t: { prompt: string }) => t.prompt === asked).length, 1, "turns of the asked prompt on the daemon");
    },
  },
]);
