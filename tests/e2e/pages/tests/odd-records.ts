import { eventually, expect_equal, expect_true, type PageTest } from "../lib.ts";
import { block, daemon, open_app, pair, with_second } from "./sidebar.ts";

// The sidebar, the Needs you view, the header and the notification sources given daemon data of
// odd shapes: each waits for something that can only show once the odd data has been handled.

type Page = import("playwright-core").Page;

const sidebar_stands = async (page: Page) => {
  expect_equal(await page.getByRole("complementary", { name: "Sidebar" }).count(), 1, "the sidebar still shows");
};

export const odd_records_tests: PageTest[] = [
  {
    name: "odd records: an entry of another computer's conversation list that is not a record leaves the page standing",
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        await pair(page, studio);
        await pair(page, ctx.sim);
        await block(page, "Studio").waitFor();
        await studio.control("respond", "POST", { path: "/sessions", status: 200, body: { sessions: [null, { id: "ok", title: "Fine", updatedAt: "2026-01-01T00:00:00Z" }] }, times: -1 });
        await studio.control("events", "POST", { event: "reset", data: {} });
        await block(page, "Studio").getByText("Fine").waitFor();
        await sidebar_stands(page);
      });
    },
  },
  {
    name: "odd records: a session event whose title is not text leaves the page standing",
    async run(ctx) {
      const page = await open_app(ctx);
      await pair(page, ctx.sim);
      await block(page, "qeld-sim").waitFor();
      await ctx.sim.control("events", "POST", { event: "session", data: { id: "odd", title: { x: 1 }, waiting: true, updatedAt: "2026-01-01T00:00:00Z" } });
      await block(page, "qeld-sim").locator('[data-session="odd"]').waitFor();
      await sidebar_stands(page);
    },
  },
  {
    name: "odd records: a Needs you card whose questions are not a list leaves the view standing",
    async run(ctx) {
      const page = await open_app(ctx);
      await ctx.sim.control("agent", "PUT", { stepMs: 20 });
      const t = await daemon(ctx.sim, "POST", "/tasks", { prompt: "Delete the build folder, ask for approval" });
      await eventually(async () => expect_true((await ctx.sim.control("conversations", "GET")).sessions[0].waiting, "waiting"), "waits");
      await ctx.sim.control("respond", "POST", { path: `/sessions/${t.sessionId}`, status: 200, body: { session: { id: t.sessionId, title: "T" }, questions: { a: 1 } }, times: -1 });
      await pair(page, ctx.sim);
      await page.getByRole("button", { name: /^Needs you/ }).click();
      // Without readable questions the card has nothing pending once its conversation is loaded.
      await page.locator("[data-waiting]").getByText("Answered").waitFor();
      expect_equal(await page.getByRole("heading", { name: "Needs you" }).count(), 1, "the view still shows");
    },
  },
  {
    name: "odd records: a queue event whose queued field is not a list leaves the page standing",
    async run(ctx) {
      await ctx.sim.control("features", "PUT", { queue: true });
      const { id } = await ctx.sim.control("seed", "POST", { turns: 1, title: "Queued probe" });
      const page = await open_app(ctx);
      await pair(page, ctx.sim);
      await block(page, "qeld-sim").locator(`[data-session="${id}"]`).waitFor();
      await ctx.sim.control("events", "POST", { event: "queue", data: { running: [], queued: "abc" } });
      // Events arrive in order: a title that shows after it proves the queue event was taken.
      await ctx.sim.control("events", "POST", { event: "session", data: { id, title: "Queued probe renamed", updatedAt: "2026-01-02T00:00:00Z" } });
      await block(page, "qeld-sim").getByText("Queued probe renamed").waitFor();
      await sidebar_stands(page);
    },
  },
  {
    name: "odd records: the selected computer whose list request fails shows no loading bars for ever",
    async run(ctx) {
      const page = await open_app(ctx);
      await ctx.sim.control("respond", "POST", { path: "/sessions", status: 500, body: { error: { code: "internal", message: "list broke" } }, times: -1 });
      await pair(page, ctx.sim).catch(() => undefined);
      await page.locator("main").getByText("HTTP 500").waitFor();
      expect_equal(await block(page, "qeld-sim").getByLabel("Loading conversations").count(), 0, "no loading bars once the list failed");
    },
  },
  {
    name: "odd records: a Health without a numeric apiVersion leaves the API version out of the status popover",
    async run(ctx) {
      const page = await open_app(ctx);
      await pair(page, ctx.sim);
      await ctx.sim.control("health", "PUT", { apiVersion: null });
      await page.locator("[data-computer-status]").click();
      const popover = page.getByRole("dialog");
      await popover.getByText(/API v\d/).waitFor();
      await popover.getByRole("button", { name: "Check again" }).click();
      // The version read before goes once the new Health has arrived.
      await eventually(async () => expect_true(!/API v\d/.test(await popover.innerText()), "new Health shown"), "the new Health");
      const text = await popover.innerText();
      expect_true(!/API v(undefined|null)/.test(text), "no API vundefined");
    },
  },
];
