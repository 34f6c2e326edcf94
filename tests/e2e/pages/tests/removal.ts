import { eventually, expect_equal, expect_true, type PageTest } from "../lib.ts";

export const removal_tests: PageTest[] = [
  {
    name: "removing an address or a computer sends DELETE /pair with its token and logs each outcome",
    async run({ page, app, sim }) {
      await page.goto(app + "/__harness/pairing.html");
      await page.waitForFunction(() => !!(window as any).harness);
      const h = <T>(fn: string, ...args: unknown[]) =>
        page.evaluate(([f, a]) => (window as any).harness[f as string](...(a as unknown[])), [fn, args] as const) as Promise<T>;
      const second = (await sim.control("listen")).url as string;

      const id = await h<string>("pair", (await sim.control("link")).link);
      expect_equal(await h<string>("pair", (await sim.control("link", "POST", { url: second })).link), id, "same computer");
      let machine = (await h<any>("state")).machines[0];
      expect_equal(machine.addresses.map((a: any) => a.url), [sim.url, second], "two addresses");
      const clients = await sim.control("clients", "GET");
      expect_equal(clients.length, 2, "two pairings on the daemon");

      // A daemon too old to unpair: the address goes here, the pairing stays there.
      await sim.control("respond", "POST", { path: "/pair", status: 405, body: { error: "method not allowed" } });
      const pendingOne = await h<string[]>("remove_address", id, machine.addresses[1].id);
      expect_equal(pendingOne, [second], "pending after 405");
      let state = await h<any>("state");
      expect_equal(state.machines[0].addresses.map((a: any) => a.url), [sim.url], "address removed");
      expect_true(state.lines.includes(`error Lab: could not remove this device's pairing at ${second} (qeld too old)`), `log: ${state.lines.join(" | ")}`);
      const deletes = await sim.control("requests?path=/pair", "GET");
      const del = deletes.filter((r: any) => r.method === "DELETE");
      expect_equal(del.length, 1, "DELETE /pair sent");
      expect_equal(del[0].host, new URL(second).host, "to the removed address");
      expect_equal(del[0].authorization, `Bearer ${clients[1].token}`, "with that address's token");
      expect_equal(state.accounts, [`${id}.token`], "its token is gone from the cache");

      // Add the second address back, then make it unreachable and remove the whole computer.
      await h<string>("pair", (await sim.control("link", "POST", { url: second })).link);
      machine = (await h<any>("state")).machines[0];
      await sim.control("listen", "DELETE");
      const pending = await h<string[]>("delete_machine", id);
      expect_equal(pending, [second], "pending after deleting the computer");
      state = await h<any>("state");
      expect_equal(state.machines, [], "computer removed");
      expect_equal(state.accounts, [], "tokens removed");
      expect_true(state.lines.includes(`event Lab: removed this device's pairing at ${sim.url}`), `log: ${state.lines.join(" | ")}`);
      expect_true(state.lines.includes(`error Lab: could not remove this device's pairing at ${second} (unreachable)`), "unreachable logged");
      // The daemon forgot the first address's pairing; the unreachable one's is still listed there.
      await eventually(async () => {
        const left = await sim.control("clients", "GET");
        expect_equal(left.length, 2, "pairings left on the daemon");
        expect_true(!left.some((c: any) => c.token === clients[0].token), "first pairing removed");
      }, "daemon state");
    },
  },
];
