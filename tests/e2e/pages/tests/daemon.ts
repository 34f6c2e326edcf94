import { eventually, expect_equal, expect_true, seed_app_state, stored_app_state, type PageTest } from "../lib.ts";

export const daemon_tests: PageTest[] = [
  {
    name: "an event stream resumes with after=<last id> after a dropped connection",
    async run({ page, app, sim }) {
      await sim.control("config", "PUT", { retry: 300 });
      for (const n of [1, 2, 3]) await sim.control("events", "POST", { data: { n } });
      await page.goto(app + "/__harness/stream.html");
      await page.waitForFunction(() => !!(window as any).harness);
      await page.evaluate(([url, token]) => (window as any).harness.open(url, token), [sim.url, sim.token]);
      const state = () => page.evaluate(() => (window as any).harness.state());
      await eventually(async () => expect_equal((await state()).events.length, 3, "events"), "first three events");

      const dropped = await sim.control("drop");
      expect_equal(dropped.dropped, 1, "streams dropped");
      await sim.control("events", "POST", { data: { n: 4 } });
      const after = await eventually(async () => {
        const s = await state();
        expect_equal(s.events.length, 4, "events");
        return s;
      }, "event sent while disconnected");
      expect_equal(after.events.map((e: any) => [e.data, e.lastEventId]), [['{"n":1}', "1"], ['{"n":2}', "2"], ['{"n":3}', "3"], ['{"n":4}', "4"]], "events");
      expect_equal(after.opens, 2, "connections opened");
      // A cut connection surfaces as a network error or as the end of the body; either is retried.
      expect_equal(after.errors.length, 1, "errors reported");

      const requests = await sim.control("requests?path=/events", "GET");
      expect_equal(requests.length, 2, "stream requests");
      expect_equal(requests[0].query, {}, "first request query");
      expect_equal(requests[1].query, { after: "3" }, "resume query");
      expect_equal(requests[1].lastEventId, null, "no Last-Event-ID header with a resume parameter");
      expect_equal(requests[1].authorization, `Bearer ${sim.token}`, "credential on reconnect");
      expect_equal(requests[1].origin, app, "cross-origin request from the page");
      await page.evaluate(() => (window as any).harness.close());
    },
  },
  {
    name: "a 401 on an event stream closes it for good and reports it",
    async run({ page, app, sim }) {
      await page.goto(app + "/__harness/stream.html");
      await page.waitForFunction(() => !!(window as any).harness);
      await page.evaluate(([url]) => (window as any).harness.open(url, "not-the-token"), [sim.url]);
      const s = await eventually(async () => {
        const s = await page.evaluate(() => (window as any).harness.state());
        expect_equal(s.unauthorized, [sim.url], "unauthorized hook");
        return s;
      }, "401 reported");
      expect_equal(s.readyState, 2, "closed");
      expect_equal(s.errors, [], "no retryable error");
      await page.waitForTimeout(1500);
      expect_equal((await sim.control("requests?path=/events", "GET")).length, 1, "no reconnect after a 401");
    },
  },
  {
    name: "a 401 from the selected computer's daemon marks it as needing pairing",
    async run({ page, app, sim, problems }) {
      await seed_app_state(page, {
        machines: [{ id: "lab", name: "Lab", serverId: "srv", addresses: [{ id: "lab", url: sim.url, needsPairing: false }] }],
        activeMachineId: "lab",
      });
      await page.goto(app + "/");
      await eventually(async () => {
        const stored = await stored_app_state(page);
        expect_equal(stored.state.machines[0].addresses[0].needsPairing, true, "needsPairing");
      }, "address marked");
      await page.locator('main[data-view="needs-pairing"]').waitFor();
      const health = await sim.control("requests?path=/health", "GET");
      expect_true(health.length >= 1, "a Health request");
      expect_equal(health[0].authorization, null, "no credential without a token");
      // The failed read must not be retried, and the computer now needing pairing stops the polling.
      await page.waitForTimeout(1500);
      expect_equal((await sim.control("requests?path=/health", "GET")).length, 1, "Health requests");
      const relevant = problems.filter((p) => !p.includes("401"));
      expect_equal(relevant, [], "console errors");
    },
  },
  {
    name: "the selected computer's Health is read with its base URL",
    async run({ page, app, sim }) {
      await sim.control("config", "PUT", { requireAuth: false });
      await seed_app_state(page, {
        machines: [{ id: "lab", name: "Lab", addresses: [{ id: "lab", url: sim.url + "/" }] }],
        activeMachineId: "lab",
      });
      await page.goto(app + "/");
      await page.locator('main[data-view="chat"]').waitFor();
      // The trailing "/" of the stored address is not part of the base URL: the path is exactly /health.
      await eventually(async () => {
        const health = await sim.control("requests?path=/health", "GET");
        expect_equal(health.length, 1, "Health requests");
      }, "Health read");
      expect_equal((await sim.control("requests", "GET")).map((r: any) => r.path), ["/health"], "daemon requests");
    },
  },
];
