import type { Page } from "playwright-core";
import { eventually, expect_equal, expect_true, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";

// The main road in the browser preview against the simulated daemon: pair, write, watch the turn
// arrive, steer, stop, answer, page back, and survive the daemon going away mid-turn.

async function paired({ context, page, app, sim }: Ctx): Promise<void> {
  await pair_in_preview(context, page, app, sim);
}

const prompt = (page: Page) => page.getByRole("textbox", { name: "Task prompt" });
const turns = (page: Page) => page.getByRole("log", { name: "Conversation" }).locator("article");

async function send(page: Page, text: string): Promise<void> {
  await prompt(page).fill(text);
  await prompt(page).press("Enter");
}

/** What the daemon holds of a conversation's messages, in order. */
async function daemon_messages(ctx: Ctx, sessionId: string): Promise<string[]> {
  const all = await ctx.sim.control("conversations", "GET");
  const tasks = new Set(all.tasks.filter((t: any) => t.sessionId === sessionId).map((t: any) => t.id));
  return all.messages.filter((m: any) => tasks.has(m.taskId)).map((m: any) => `${m.role}:${m.content}`);
}

/**
 * The shown messages in order, each as its role and text. A reply shows rendered (no Markdown
 * syntax), so it is compared by the daemon text's last line, which the simulated agent writes plain.
 */
async function shown_messages(page: Page): Promise<string[]> {
  return page
    .getByRole("log", { name: "Conversation" })
    .locator("[data-role]")
    .evaluateAll((els) =>
      els.map((e) => {
        const role = e.getAttribute("data-role");
        const text = role === "assistant" ? (e.querySelector(".prose-qel") as HTMLElement | null)?.innerText ?? "" : e.textContent;
        return `${role}:${role === "assistant" ? text.trim().split("\n").pop() : text}`;
      }),
    );
}

const last_lines = (messages: string[]) => messages.map((m) => (m.startsWith("assistant:") ? `assistant:${m.trim().split("\n").pop()}` : m));

async function open_session_id(ctx: Ctx): Promise<string> {
  const all = await ctx.sim.control("conversations", "GET");
  expect_equal(all.sessions.length, 1, "conversations on the daemon");
  return all.sessions[0].id;
}

export const conversation_tests: PageTest[] = [
  {
    name: "a new chat streams the agent's answer in, and the conversation gets its title",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 60 });
      await paired(ctx);
      expect_equal(await prompt(page).getAttribute("placeholder"), "Ask Claude Code on qeld-sim…", "placeholder of a new chat");
      expect_true(await page.getByRole("button", { name: "Send" }).isDisabled(), "Send waits for text");
      await send(page, "Write a python script that counts words");
      const turn = turns(page).first();
      await turn.locator('[data-role="user"]').getByText("Write a python script that counts words").waitFor();
      // The turn shows as running while the agent's text grows.
      await page.getByRole("button", { name: "Stop" }).waitFor();
      // The new conversation's agent is named while its first turn runs, not "Agent".
      await eventually(
        async () => {
          const running = await page.getByRole("button", { name: "Stop" }).isVisible();
          expect_true(running && (await page.locator("[data-composer]").innerText()).includes("Claude Code"), "composer names the agent while the turn runs");
        },
        "agent named",
      );
      await turn.locator('[data-role="assistant"]').waitFor();
      await eventually(async () => expect_equal(await turn.getAttribute("data-status"), "succeeded", "turn status"), "turn finished", 30_000);
      expect_equal(await prompt(page).inputValue(), "", "draft cleared after sending");
      const id = await open_session_id(ctx);
      expect_equal(await shown_messages(page), last_lines(await daemon_messages(ctx, id)), "shown messages are the daemon's");
      await turn.locator('.code-block[data-language="python"]').waitFor();
      await page.getByRole("banner").getByRole("heading", { name: "Write a python script that counts words" }).waitFor();
      expect_equal(await prompt(page).getAttribute("placeholder"), "Reply, or @mention another agent…", "placeholder of an open conversation");
    },
  },
  {
    name: "a running turn is steered, then stopped",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 150, slow: true });
      await paired(ctx);
      await send(page, "Explain the build");
      await page.getByRole("button", { name: "Send to running turn" }).waitFor();
      expect_equal(await prompt(page).getAttribute("placeholder"), "Add to what the agent is doing…", "steer placeholder");
      await prompt(page).fill("Also mention the tests");
      await page.getByRole("button", { name: "Send to running turn" }).click();
      await eventually(async () => expect_equal(await prompt(page).inputValue(), "", "draft"), "steered text leaves the draft");
      await eventually(async () => {
        // One turn was created, and the text went to that turn's steer request.
        const created = (await sim.control("requests?path=/tasks", "GET")).filter((r: any) => r.method === "POST");
        expect_equal(created.length, 1, "POST /tasks requests");
        const [task] = (await sim.control("conversations", "GET")).tasks;
        const steers = (await sim.control(`requests?path=/tasks/${encodeURIComponent(task.id)}/steer`, "GET")).filter((r: any) => r.method === "POST");
        expect_equal(steers.length, 1, "steer requests of the turn");
        const all = await sim.control("conversations", "GET");
        const steered = JSON.stringify(all).includes("Also mention the tests");
        expect_true(steered, "the daemon got the steer");
      }, "steer reached the daemon");
      expect_equal(await turns(page).count(), 1, "steering starts no new turn");

      await page.getByRole("button", { name: "Stop" }).click();
      await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "cancelled", "status"), "turn stopped");
      await turns(page).first().getByRole("img", { name: "Cancelled" }).waitFor();
      await page.getByRole("button", { name: "Send" }).waitFor();
      const all = await sim.control("conversations", "GET");
      expect_equal(all.tasks.map((t: any) => t.status), ["cancelled"], "daemon's turn");
    },
  },
  {
    name: "an approval is answered from its card and the turn goes on",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 40 });
      await paired(ctx);
      await send(page, "Clean the build folder, ask for approval first");
      const card = page.getByRole("region", { name: "The agent is waiting for you" });
      await card.getByText("Approval needed").waitFor();
      await card.getByRole("button", { name: "Approve" }).click();
      await card.waitFor({ state: "detached" });
      await turns(page).first().getByText("Approved", { exact: true }).waitFor();
      await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "succeeded", "status"), "turn finished", 30_000);
      const all = await sim.control("conversations", "GET");
      expect_equal(all.questions.map((q: any) => [q.status, q.approved]), [["answered", true]], "daemon's question");
    },
  },
  {
    name: "sending is blocked while an image uploads, then sends the upload's id; an eleventh image is not added",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("features", "PUT", { uploads: true });
      await paired(ctx);
      const png = Buffer.from(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==",
        "base64",
      );
      const files = Array.from({ length: 11 }, (_, i) => ({ name: `shot-${i + 1}.png`, mimeType: "image/png", buffer: png }));
      await page.locator("#composer-files").setInputFiles(files);
      const strip = page.getByRole("list", { name: "Attachments" });
      await eventually(async () => expect_equal(await strip.locator("li").count(), 10, "thumbnails"), "ten thumbnails");
      await eventually(async () => expect_equal(await strip.locator('li[data-state="ready"]').count(), 10, "uploaded"), "uploads done");
      expect_true(await page.getByRole("button", { name: "Attach images" }).isDisabled(), "attach disabled at 10");
      await strip.getByRole("button", { name: "Remove shot-10.png" }).click({ force: true });
      await send(page, "What is in these screenshots?");
      await turns(page).first().waitFor();
      await eventually(async () => expect_equal(await strip.count(), 0, "strip"), "attachments dropped after sending");
      const all = await sim.control("conversations", "GET");
      expect_equal(all.tasks[0].attachments.length, 9, "upload ids sent with the turn");
    },
  },
  {
    name: "older turns page in from the daemon",
    // Twenty-three turns are held one after another before the page can be tried.
    timeoutMs: 180_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 0 });
      await paired(ctx);
      for (let i = 1; i <= 23; i++) {
        await send(page, `Note number ${i}`);
        await eventually(async () => {
          expect_equal(await turns(page).count(), i, "turns");
          expect_equal(await turns(page).nth(i - 1).getAttribute("data-status"), "succeeded", "status");
        }, `turn ${i} finished`, 30_000);
      }
      // Reopening shows the newest page only; the rest comes in on demand.
      await page.reload();
      await paired_again(ctx);
      await eventually(async () => expect_equal(await turns(page).count(), 20, "newest page"), "newest page shown");
      // Older turns come in as the reader scrolls to the top.
      await page.getByRole("log", { name: "Conversation" }).evaluate((el) => (el.scrollTop = 0));
      await eventually(async () => expect_equal(await turns(page).count(), 23, "all turns"), "older turns shown");
      const users = (await shown_messages(page)).filter((m) => m.startsWith("user:"));
      expect_equal(users, Array.from({ length: 23 }, (_, i) => `user:Note number ${i + 1}`), "turns in order");
    },
  },
  {
    name: "the daemon going away mid-turn and coming back loses and doubles no message",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 120 });
      await paired(ctx);
      await send(page, "Write a python script that counts words");
      await turns(page).first().locator('[data-role="assistant"]').waitFor();
      await sim.control("away", "PUT", { away: true });
      await page.waitForTimeout(1500);
      await sim.control("away", "PUT", { away: false });
      await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "succeeded", "status"), "turn finished", 40_000);
      const id = await open_session_id(ctx);
      await eventually(async () => expect_equal(await shown_messages(page), last_lines(await daemon_messages(ctx, id)), "messages"), "resynced");
      const shown = await shown_messages(page);
      expect_equal(shown.length, 2, "one question, one answer");
    },
  },
  {
    name: "an agent picked from the @ list is named and mentioned; the new turn carries its id",
    async run(ctx) {
      const { page, sim } = ctx;
      await sim.control("agent", "PUT", { stepMs: 0 });
      await paired(ctx);
      await send(page, "Fix the login page");
      await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "succeeded", "status"), "first turn");
      const first = await open_session_id(ctx);
      await page.getByRole("button", { name: "New chat", exact: true }).first().click();
      await prompt(page).fill("Ask @");
      const list = page.getByRole("listbox", { name: "Mention an agent" });
      await list.getByText("Conversations").waitFor();
      expect_equal(await list.getByRole("option").count(), 1, "candidates");
      await prompt(page).press("Enter");
      const naming = page.getByRole("dialog", { name: "Name this agent" });
      await naming.getByText("Give Fix the login page a handle?").waitFor();
      await naming.getByRole("button", { name: /Name it @fix-the-login/ }).waitFor();
      await prompt(page).press("Enter");
      await eventually(async () => expect_equal(await prompt(page).inputValue(), "Ask @fix-the-login ", "draft"), "mention inserted");
      await prompt(page).pressSequentially("to review it");
      await prompt(page).press("Enter");
      await eventually(async () => {
        const all = await sim.control("conversations", "GET");
        expect_equal(all.sessions.find((s: any) => s.id === first)?.handle, "fix-the-login", "handle on the daemon");
        const task = all.tasks.find((t: any) => t.prompt === "Ask @fix-the-login to review it");
        expect_equal(task?.mentions ?? null, [first], "mentions sent with the turn");
      }, "turn with the mention");
    },
  },
  ...[
    {
      what: "text is typed before its @",
      edit: async (page: Page) => {
        await prompt(page).press("Home");
        await prompt(page).pressSequentially("Please ");
      },
      meanwhile: "Please ask @",
      mentioned: "Please ask @fix-the-login ",
    },
    {
      what: "a mention is typed just before its @",
      edit: async (page: Page) => {
        await prompt(page).press("End");
        await prompt(page).press("ArrowLeft");
        await prompt(page).pressSequentially("@bob ");
      },
      meanwhile: "ask @bob @",
      mentioned: "ask @bob @fix-the-login ",
    },
    {
      what: "text beginning with @ is put in at once just before its @",
      edit: async (page: Page) => {
        await prompt(page).press("End");
        await prompt(page).press("ArrowLeft");
        await page.keyboard.insertText("@bob ");
      },
      meanwhile: "ask @bob @",
      mentioned: "ask @bob @fix-the-login ",
    },
    {
      what: "the mention button puts an @ just before its @",
      edit: async (page: Page) => {
        await prompt(page).press("End");
        await prompt(page).press("ArrowLeft");
        await page.getByRole("button", { name: "Mention an agent", exact: true }).click();
        await eventually(
          async () =>
            expect_true(
              await prompt(page).evaluate((el: HTMLTextAreaElement) => el === document.activeElement && el.value === "ask @@" && el.selectionStart === 5),
              "the caret after the new @",
            ),
          "the new @ in the draft",
        );
        await prompt(page).pressSequentially("bob ");
      },
      meanwhile: "ask @bob @",
      mentioned: "ask @bob @fix-the-login ",
    },
  ].map(
    ({ what, edit, meanwhile, mentioned }): PageTest => ({
      name: `an agent named while ${what} is mentioned once, where the @ now stands`,
      async run(ctx) {
        const { page, sim } = ctx;
        await sim.control("agent", "PUT", { stepMs: 0 });
        await paired(ctx);
        await send(page, "Fix the login page");
        await eventually(async () => expect_equal(await turns(page).first().getAttribute("data-status"), "succeeded", "status"), "first turn");
        const first = await open_session_id(ctx);
        await page.getByRole("button", { name: "New chat", exact: true }).first().click();
        await prompt(page).fill("ask @");
        await page.getByRole("listbox", { name: "Mention an agent" }).getByText("Conversations").waitFor();
        await prompt(page).press("Enter");
        await page.getByRole("dialog", { name: "Name this agent" }).getByRole("button", { name: /Name it @fix-the-login/ }).waitFor();
        // The computer takes its time to give the handle; meanwhile the user goes back and types.
        await sim.control("delay", "POST", { path: `/sessions/${first}`, ms: 5000 });
        await prompt(page).press("Enter");
        await edit(page);
        expect_equal(await prompt(page).inputValue(), meanwhile, "the draft while the handle is being given");
        await eventually(async () => expect_equal(await prompt(page).inputValue(), mentioned, "draft"), "mention inserted");
        const patched = ((await sim.control(`requests?path=/sessions/${first}`, "GET")) as any[]).filter((r) => r.method === "PATCH");
        expect_equal(patched.length, 1, "the handle asked for once");
        await prompt(page).press("End");
        await prompt(page).pressSequentially("to review it");
        await prompt(page).press("Enter");
        await eventually(async () => {
          const all = await sim.control("conversations", "GET");
          const task = all.tasks.find((t: any) => t.prompt === `${mentioned}to review it`);
          expect_equal(task?.mentions ?? null, [first], "mentions sent with the turn");
        }, "turn with the mention");
      },
    }),
  ),
  {
    name: "the palette asks the agent directly, starting a new conversation",
    async run(ctx) {
      const { page, sim } = ctx;
      await paired(ctx);
      await page.keyboard.press("Control+k");
      const palette = page.getByRole("dialog", { name: "Search or ask an agent" });
      await palette.getByRole("textbox", { name: "Search or ask an agent" }).fill("zzz nothing matches this");
      await palette.getByRole("option", { name: "Ask Claude Code: zzz nothing matches this" }).waitFor();
      await palette.getByRole("textbox", { name: "Search or ask an agent" }).press("Tab");
      await palette.getByRole("option", { name: "Ask Codex: zzz nothing matches this" }).waitFor();
      await palette.getByRole("textbox", { name: "Search or ask an agent" }).press("Enter");
      await palette.waitFor({ state: "detached" });
      await turns(page).first().locator('[data-role="user"]').getByText("zzz nothing matches this").waitFor();
      const all = await sim.control("conversations", "GET");
      expect_equal(all.tasks.map((t: any) => [t.prompt, t.runner]), [["zzz nothing matches this", "codex"]], "turn started");
      expect_equal(await prompt(page).inputValue(), "", "the composer once the prompt went");
    },
  },
];

/** After a reload the preview has forgotten the token: pair the same computer again. */
async function paired_again({ page, sim }: Ctx): Promise<void> {
  const { link } = await sim.control("link");
  await page.evaluate((t) => navigator.clipboard.writeText(t), link);
  await page.getByRole("button", { name: "Pair again" }).first().click();
  await page.getByRole("dialog").getByRole("button", { name: /^Pair/ }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await prompt(page).waitFor();
}
