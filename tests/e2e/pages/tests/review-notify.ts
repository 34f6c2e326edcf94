import { eventually, expect_equal, expect_true, type PageTest } from "../lib.ts";
import { block, daemon, open_app, pair, with_second } from "./sidebar.ts";

// Probes of the sidebar, the Needs you view and the notification sources with odd daemon data.

const alive = async (page: import("playwright-core").Page) => {
  await page.waitForTimeout(800);
  expect_equal(await page.getByRole("complementary", { name: "Sidebar" }).count(), 1, "the sidebar still shows");
};

export const review_notify_tests: PageTest[] = [
  {
    name: "review: an entry of another computer's conversation list that is not a record leaves the page standing",
    async run(ctx) {
      const page = await open_app(ctx);
      await with_second(async (studio) => {
        await pair(page, studio);
        await pair(page, ctx.sim);
        await block(page, "Studio").waitFor();
        await studio.control("respond", "POST", { path: "/sessions", status: 200, body: { sessions: [null, { id: "ok", title: "Fine", updatedAt: "2026-01-01T00:00:00Z" }] }, times: -1 });
        await studio.control("events", "POST", { event: "reset", data: {} });
        await alive(page);
      });
    },
  },
  {
    name: "review: a session event whose title is not text leaves the page standing",
    async run(ctx) {
      const page = await open_app(ctx);
      await pair(page, ctx.sim);
      await block(page, "qeld-sim").waitFor();
      await ctx.sim.control("events", "POST", { event: "session", data: { id: "odd", title: { x: 1 }, waiting: true, updatedAt: "2026-01-01T00:00:00Z" } });
      await alive(page);
    },
  },
  {
    name: "review: a Needs you card whose questions are not a list leaves the view standing",
    async run(ctx) {
      const page = await open_app(ctx);
      await ctx.sim.control("agent", "PUT", { stepMs: 20 });
      const t = await daemon(ctx.sim, "POST", "/tasks", { prompt: "Delete the build folder, ask for approval" });
      await eventually(async () => expect_true((await ctx.sim.control("conversations", "GET")).sessions[0].waiting, "waiting"), "waits");
      await ctx.sim.control("respond", "POST", { path: `/sessions/${t.sessionId}`, status: 200, body: { session: { id: t.sessionId, title: "T" }, questions: { a: 1 } }, times: -1 });
      await pair(page, ctx.sim);
      await page.getByRole("button", { name: /^Needs you/ }).click();
      await page.waitForTimeout(1000);
      expect_equal(await page.getByRole("heading", { name: "Needs you" }).count(), 1, "the view still shows");
    },
  },
  {
    name: "review: a queue event whose queued field is not a list leaves the page standing",
    async run(ctx) {
      await ctx.sim.control("features", "PUT", { queue: true });
      const { id } = await ctx.sim.control("seed", "POST", { turns: 1, title: "Queued probe" });
      const page = await open_app(ctx);
      await pair(page, ctx.sim);
      await block(page, "qeld-sim").locator(`[data-session="${id}"]`).waitFor();
      await ctx.sim.control("events", "POST", { event: "queue", data: { running: [], queued: "abc" } });
      await alive(page);
    },
  },
  {
    name: "review: the selected computer whose list request fails shows no loading bars for ever",
    async run(ctx) {
      const page = await open_app(ctx);
      await ctx.sim.control("respond", "POST", { path: "/sessions", status: 500, body: { error: { code: "internal", message: "list broke" } }, times: -1 });
      await pair(page, ctx.sim).catch(() => undefined);
      await page.locator("main").getByText("HTTP 500").waitFor();
      expect_equal(await block(page, "qeld-sim").getByLabel("Loading conversations").count(), 0, "no loading bars once the list failed");
    },
  },
  {
    name: "review: a Health without apiVersion does not read API vundefined in the status popover",
    async run(ctx) {
      const page = await open_app(ctx);
      await pair(page, ctx.sim);
      await ctx.sim.control("health", "PUT", { apiVersion: null });
      await page.locator("[data-computer-status]").click();
      await page.getByRole("dialog").getByRole("button", { name: "Check again" }).click();
      await page.waitForTimeout(1500);
      const text = await page.getByRole("dialog").innerText();
      expect_true(!/API v(undefined|null)/.test(text), "no API vundefined");
    },
  },
];
