import { eventually, expect_equal, expect_true, stored_app_state, type PageTest } from "../lib.ts";

// The side panel's screen in the app (browser preview) against the simulated daemon.

export const live_panel_tests: PageTest[] = [
  {
    name: "side panel: snapshots while asleep, waking, control, remembered transport and sleep",
    timeoutMs: 90_000,
    async run({ context, app, page, sim }) {
      await sim.control("live", "PUT", { webrtc: "off" });
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
      await page.goto(app + "/");
      await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
      await page.evaluate((t) => navigator.clipboard.writeText(t), (await sim.control("link")).link);
      await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "Pair", exact: true }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });

      await page.keyboard.press("Control+Shift+B");
      const panel = page.getByRole("complementary", { name: "Side panel" });
      const screen = panel.getByRole("region", { name: /screen$/ });
      await screen.waitFor();
      // Asleep: a snapshot, fetched again with its ETag.
      await screen.locator("img").waitFor({ timeout: 60_000 });
      await eventually(async () => expect_true((await sim.control("live", "GET")).snapshots.full >= 1, "a snapshot"), "snapshot");
      const wake = screen.getByRole("button", { name: /Asleep/ });
      expect_true((await wake.textContent())!.includes("Click to wake"), "wake subtitle");
      await wake.click();
      await screen.getByText(/^ Live/).waitFor({ timeout: 30_000 });
      const canvas = screen.locator("canvas");
      expect_true(await canvas.isVisible(), "the canvas shows the picture");

      await screen.getByRole("button", { name: "Take control" }).click();
      await screen.getByText("You're in control").waitFor();
      await page.keyboard.press("KeyK");
      await eventually(async () => {
        const keys = (await sim.control("live", "GET")).received.filter((m: any) => m.t === "key");
        expect_equal(keys, [{ t: "key", code: "KeyK", down: true }, { t: "key", code: "KeyK", down: false }], "keys");
      }, "typing reaches the computer");
      await screen.getByRole("button", { name: /Release/ }).click();
      await screen.getByText("You're in control").waitFor({ state: "detached" });

      const machine = (await stored_app_state(page)).state.machines[0];
      expect_equal(machine.liveWebSocket, true, "the WebSocket is remembered");

      await screen.getByRole("button", { name: "Put the screen to sleep" }).click();
      await screen.getByRole("button", { name: /Asleep/ }).waitFor();
      await eventually(async () => expect_equal((await sim.control("live", "GET")).sessions[0].deleted, true, "session deleted"), "session deleted");
    },
  },
];
