import { eventually, expect_equal, expect_true, as_desktop_app, seed_app_state, stored_app_state, type PageTest } from "../lib.ts";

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
    name: "in the browser preview a stored computer needs pairing at start-up; the route banner offers its other address",
    async run({ page, app, sim, problems }) {
      await seed_app_state(page, {
        machines: [
          {
            id: "lab",
            name: "Lab",
            serverId: "srv",
            route: "lan",
            addresses: [
              { id: "lab", url: sim.url, needsPairing: false },
              { id: "lan", url: "http://192.168.1.20:7777" },
            ],
          },
        ],
        activeMachineId: "lab",
      });
      await page.goto(app + "/");
      // No token outlives a page load in the preview, so none is known for either address.
      await page.locator('main[data-view="needs-pairing"]').waitFor();
      await page.getByRole("heading", { name: "Lab needs pairing" }).waitFor();
      const stored = await stored_app_state(page);
      expect_equal(stored.state.machines[0].addresses.map((a: any) => a.needsPairing), [true, true], "stored needsPairing");
      const banner = page.getByRole("status");
      expect_true((await banner.textContent())!.includes("LAN needs pairing"), "banner names the route");
      await banner.getByRole("button", { name: "Use Remote" }).click();
      await eventually(async () => expect_equal((await stored_app_state(page)).state.machines[0].route, "lab", "route"), "route switched");
      await banner.getByRole("button", { name: "Use LAN" }).waitFor();
      expect_true((await banner.textContent())!.includes("Remote needs pairing"), "banner follows the route");
      await page.waitForTimeout(500);
      expect_equal(await sim.control("requests", "GET"), [], "no daemon requests without a token");
      expect_equal(problems, [], "console errors");
    },
  },
  ...[
    // An address whose url reaches no daemon waits for a pairing rather than for an answer.
    { what: "an empty url", url: () => "", view: "needs-pairing" },
    { what: "a url that is no address", url: () => "lab:7777 (office)", view: "needs-pairing" },
    { what: "its daemon's origin", url: (sim: { url: string }) => sim.url, view: "chat" },
  ].map(
    (c): PageTest => ({
      name: `in the desktop app a stored computer whose address is ${c.what} shows the ${c.view} view, not an endless spinner`,
      async run({ page, app, sim }) {
        // The credential store holds the address's token, so only its url decides.
        await as_desktop_app(page, sim.token);
        await seed_app_state(page, {
          machines: [{ id: "lab", name: "Lab", serverId: "srv", addresses: [{ id: "a1", url: c.url(sim), needsPairing: false }] }],
          activeMachineId: "lab",
        });
        await page.goto(app + "/");
        await page.locator(`main[data-view="${c.view}"]`).waitFor();
        if (c.view === "needs-pairing") await page.getByRole("heading", { name: "Lab needs pairing" }).waitFor();
        else await page.getByRole("textbox", { name: "Task prompt" }).waitFor();
      },
    }),
  ),
];
