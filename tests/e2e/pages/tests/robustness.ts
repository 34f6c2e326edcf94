import type { Page } from "playwright-core";
import { eventually, expect_equal, pair_in_preview, type Ctx, type PageTest } from "../lib.ts";

// Second presses while a request is in flight, and daemon records of an unexpected shape.

const prompt = (page: Page) => page.getByRole("textbox", { name: "Task prompt" });

export const robustness_tests: PageTest[] = [
  {
    name: "a second Enter while a steer is in flight sends it once",
    async run(ctx: Ctx) {
      const { page, sim } = ctx;
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await sim.control("agent", "PUT", { hold: true });
      await prompt(page).fill("Write a python script that counts words");
      await prompt(page).press("Enter");
      await page.locator('[data-turn-state="working"]').waitFor({ timeout: 20_000 });
      await page.getByRole("button", { name: "Send to running turn" }).waitFor();
      const state = await sim.control("conversations", "GET");
      const task = state.tasks.find((t: any) => t.status === "running");
      await sim.control("delay", "POST", { path: `/tasks/${task.id}/steer`, ms: 1500, times: -1 });
      await prompt(page).fill("Also count lines");
      await prompt(page).press("Enter");
      await prompt(page).press("Enter");
      await eventually(async () => expect_equal(await prompt(page).inputValue(), "", "draft cleared"), "steer done");
      const steers = (await sim.control(`requests?path=${encodeURIComponent(`/tasks/${task.id}/steer`)}`, "GET")) as unknown[];
      expect_equal(steers.length, 1, "steer requests");
    },
  },
  {
    name: "a listed conversation whose runner is a number does not blank the window",
    async run(ctx: Ctx) {
      const { page, sim } = ctx;
      // A conversation the daemon has, listed with a runner of the wrong type: the store opens the
      // newest conversation, and one the daemon did not have would be taken off the list as gone.
      const started = await fetch(sim.url + "/tasks", {
        method: "POST",
        headers: { Authorization: `Bearer ${sim.token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ prompt: "Odd runner" }),
      });
      const { sessionId } = (await started.json()) as { sessionId: string };
      await sim.control("respond", "POST", {
        path: "/sessions",
        status: 200,
        times: -1,
        body: { sessions: [{ id: sessionId, title: "Odd runner", runner: 5, status: "succeeded", updatedAt: new Date().toISOString() }] },
      });
      await ctx.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ctx.app });
      await page.goto(ctx.app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      const { link } = await sim.control("link");
      await page.evaluate((t) => navigator.clipboard.writeText(t), link);
      await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "Pair", exact: true }).click();
      // The conversation shows in the sidebar, with the agent badge of an unknown runner.
      await page.getByText("Odd runner").first().waitFor({ timeout: 15_000 });
    },
  },
  {
    name: "a conversation the sidebar cannot draw costs the sidebar only; the chat stays usable",
    async run(ctx: Ctx) {
      const { page, sim } = ctx;
      // A title that is an object is no text the sidebar can show.
      await sim.control("respond", "POST", {
        path: "/sessions",
        status: 200,
        times: -1,
        body: { sessions: [{ id: "abc123def", title: { text: "Odd title" }, status: "succeeded", updatedAt: new Date().toISOString() }] },
      });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      const sidebar = page.locator("[data-view-error]").filter({ hasText: "Couldn't show the sidebar" });
      await sidebar.waitFor({ timeout: 15_000 });
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await prompt(page).fill("Check the disk");
      expect_equal(await prompt(page).inputValue(), "Check the disk", "the composer takes text");
    },
  },
  {
    name: "a second Enter while a handle is being given names the agent once",
    async run(ctx: Ctx) {
      const { page, sim } = ctx;
      const seed = await sim.control("seed", "POST", { turns: 1, title: "Fix login page" });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await sim.control("delay", "POST", { path: `/sessions/${seed.id}`, ms: 1500, times: -1 });
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await prompt(page).fill("");
      await prompt(page).pressSequentially("@fix");
      await page.getByRole("listbox", { name: "Mention an agent" }).waitFor();
      await prompt(page).press("Enter");
      await page.getByRole("dialog", { name: "Name this agent" }).waitFor();
      await prompt(page).press("Enter");
      await prompt(page).press("Enter");
      await eventually(async () => expect_equal((await prompt(page).inputValue()).startsWith("@fix-login-page"), true, "mention inserted"), "named");
      // Both presses were made before the first answer came back: every request has arrived.
      const patches = ((await sim.control(`requests?path=${encodeURIComponent(`/sessions/${seed.id}`)}`, "GET")) as any[]).filter((r) => r.method === "PATCH");
      expect_equal(patches.length, 1, "PATCH requests");
    },
  },
  {
    name: "a mention picked with the caret inside a word replaces only up to the caret",
    async run(ctx: Ctx) {
      const { page, sim } = ctx;
      const seed = await sim.control("seed", "POST", { turns: 1, title: "Fix login page" });
      await pair_in_preview(ctx.context, page, ctx.app, sim);
      await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "New chat", exact: true }).click();
      await page.getByText("What should an agent do on qeld-sim?").waitFor();
      await prompt(page).fill("");
      await prompt(page).pressSequentially("ask @fixit");
      for (let i = 0; i < 2; i++) await prompt(page).press("ArrowLeft");
      await page.getByRole("listbox", { name: "Mention an agent" }).getByRole("option", { name: /Fix login page/ }).waitFor();
      await prompt(page).press("Enter");
      await page.getByRole("dialog", { name: "Name this agent" }).waitFor();
      await prompt(page).press("Tab");
      await eventually(async () => expect_equal(await prompt(page).inputValue(), `ask @${seed.id.slice(0, 6)} it`, "the draft"), "mentioned by id");
    },
  },
];
