import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import type { Locator, Page } from "playwright-core";
import { eventually, expect_equal, expect_true, seed_app_state, stored_app_state, type Ctx, type PageTest } from "../lib.ts";

// Pairing through the add-computer dialog of the app in the browser preview (tokens in memory),
// against the simulated daemon.

async function with_clipboard({ context, app, page }: Ctx, text = ""): Promise<void> {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
  // Counts finished clipboard reads, so a test knows when the dialog has looked at the clipboard.
  await page.addInitScript(() => {
    const clipboard = navigator.clipboard;
    const read = clipboard.readText.bind(clipboard);
    (window as any).clipboardReads = 0;
    clipboard.readText = () => read().finally(() => void (window as any).clipboardReads++);
  });
  await page.goto(app + "/");
  await page.getByRole("heading", { name: "Welcome to Qel" }).waitFor();
  await set_clipboard(page, text);
}

async function set_clipboard(page: Page, text: string): Promise<void> {
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
}

const dialog = (page: Page) => page.getByRole("dialog");
const clipboard_reads = (page: Page) => page.evaluate(() => (window as any).clipboardReads as number);

/** Waits until the dialog's look at the clipboard on opening has finished. */
async function clipboard_looked(page: Page, before: number): Promise<void> {
  await page.waitForFunction((n) => (window as any).clipboardReads > n, before);
}
const heading = (page: Page, name: string) => dialog(page).getByRole("heading", { name, exact: true });

/** With the link on the clipboard, opens the dialog from the sidebar and confirms the pairing. */
async function pair_through_dialog(page: Page, link: string, confirmHeading: string, action: string): Promise<void> {
  await set_clipboard(page, link);
  await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
  await heading(page, confirmHeading).waitFor();
  await dialog(page).getByRole("button", { name: action, exact: true }).click();
  await dialog(page).waitFor({ state: "detached" });
}

/** An origin on loopback where nothing listens. */
async function closed_origin(): Promise<string> {
  const server = createServer();
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  const { port } = server.address() as AddressInfo;
  await new Promise((r) => server.close(r));
  return `http://127.0.0.1:${port}`;
}

const stored_machines = async (page: Page) => (await stored_app_state(page)).state.machines;

export const pairing_tests: PageTest[] = [
  {
    name: "a pasted link is confirmed and paired; the computer is listed, selected and asked with its token",
    async run(ctx) {
      const { page, sim, problems } = ctx;
      await with_clipboard(ctx);
      await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
      await heading(page, "Add a computer").waitFor();
      await clipboard_looked(page, 0);
      expect_true(await dialog(page).getByText("A Mac or Linux computer running qeld.").isVisible(), "subtitle");
      const { link } = await sim.control("link");
      await set_clipboard(page, link);
      // A paste into the field takes the clipboard's text.
      await dialog(page).getByRole("textbox").focus();
      await page.keyboard.press("Control+v");
      await heading(page, "Pair with this computer?").waitFor();
      const host = new URL(sim.url).host;
      expect_equal(await dialog(page).getByTestId("computer-name").textContent(), "127.0.0.1", "default name");
      expect_equal(await dialog(page).getByTestId("link-origin").textContent(), `${host} · Remote · not encrypted`, "origin line");
      expect_true(await dialog(page).getByText("Plain HTTP: use it only on a trusted network or a Tailscale or VPN address.").isVisible(), "http note");
      expect_equal(await dialog(page).getByRole("button", { name: "Shown there as “Qel on Linux”" }).count(), 1, "device name");
      await dialog(page).getByRole("button", { name: "Pair", exact: true }).click();
      await dialog(page).waitFor({ state: "detached" });

      await page.getByText("qeld-sim is ready").waitFor();
      const row = page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: /^qeld-sim/ });
      expect_equal(await row.getAttribute("aria-current"), "true", "listed and selected");
      await page.locator('main[data-view="chat"]').waitFor();

      const clients = await sim.control("clients", "GET");
      expect_equal(clients.map((c: any) => c.name), ["Qel on Linux"], "device name on the daemon");
      const machines = await stored_machines(page);
      expect_equal(machines.length, 1, "stored computers");
      const m = machines[0];
      expect_equal([m.name, m.serverId, m.route], ["qeld-sim", (await sim.control("info", "GET")).serverId, m.id], "stored computer");
      expect_equal(m.addresses, [{ id: m.id, url: sim.url, clientId: clients[0].clientId, needsPairing: false }], "stored address");
      const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
      expect_true(!storage.includes(clients[0].token), "the token is never in web storage");

      await eventually(async () => {
        const health = await sim.control("requests?path=/health", "GET");
        expect_true(health.length > 0, "Health read");
      }, "Health read");
      // Health polling and the conversation store's first requests: all with the new token.
      const requests = await sim.control("requests", "GET");
      expect_equal(requests[0].method + " " + requests[0].path + " " + requests[0].authorization, "POST /pair null", "pairing request");
      expect_equal([...new Set(requests.slice(1).map((r: any) => r.authorization))], [`Bearer ${clients[0].token}`], "daemon requests carry the token");
      expect_equal(problems, [], "console errors");
    },
  },
  {
    name: "a pairing link on the clipboard skips to the confirm step, once per opening",
    async run(ctx) {
      const { page, sim } = ctx;
      await with_clipboard(ctx);
      const first = (await sim.control("link")).link;
      await set_clipboard(page, first);
      await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
      await heading(page, "Pair with this computer?").waitFor();
      await dialog(page).getByRole("button", { name: "Pair", exact: true }).click();
      await page.locator('main[data-view="chat"]').waitFor();

      // Same text still on the clipboard: the next opening goes straight to confirming again.
      const opened = await clipboard_reads(page);
      await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
      await heading(page, "Pair qeld-sim again?").waitFor();
      // Back to the link step: the clipboard is not looked at a second time in this opening.
      await dialog(page).getByRole("button", { name: "Back", exact: true }).click();
      await heading(page, "Add a computer").waitFor();
      expect_equal(await dialog(page).getByRole("textbox").inputValue(), first, "the link stays in the field");
      // The Paste button reads the clipboard after any look that going back could have started,
      // and its answer shows on the link step only: a second look would have left that step or
      // counted a read of its own by then.
      await set_clipboard(page, "qeld link");
      await dialog(page).getByRole("button", { name: "Paste" }).click();
      await dialog(page).getByRole("alert").filter({ hasText: "This is not a valid link." }).waitFor();
      expect_equal(await heading(page, "Add a computer").count(), 1, "still on the link step");
      expect_equal((await clipboard_reads(page)) - opened, 2, "clipboard reads in this opening: the look at opening and Paste");
    },
  },
  {
    name: "each pairing failure shows its text and the dialog keeps the input",
    async run(ctx) {
      const { page, sim } = ctx;
      await with_clipboard(ctx);
      await page.getByRole("main").getByRole("button", { name: "Add a computer" }).click();
      const field = dialog(page).getByRole("textbox");
      const alert = dialog(page).getByRole("alert");

      for (const [text, message] of [
        ["qeld link", "This is not a valid link. Copy the full link printed by qeld link."],
        [sim.url + "/pair?x=1#v=1", "Pairing links have no query string. Copy the link exactly as printed."],
        [sim.url + "/pair#v=1&serverId=s", "The pairing link is incomplete. Copy the whole link, including the part after #."],
      ]) {
        await field.fill(text);
        await field.press("Enter");
        expect_equal(await alert.textContent(), message, `error for ${text}`);
        expect_equal(await field.inputValue(), text, "the field keeps the text");
      }
      await field.fill("x");
      expect_equal(await alert.count(), 0, "typing clears the error");

      const invite = (link: string) => new URLSearchParams(new URL(link).hash.slice(1)).get("invite")!;
      const info = await sim.control("info", "GET");
      const used = (await sim.control("link")).link;
      await fetch(`${sim.url}/pair`, { method: "POST", body: JSON.stringify({ invite: invite(used), name: "other" }) });
      const closedPort = await closed_origin();
      const INVALID = "This pairing link is invalid, expired or already used. Run qeld link on that computer again.";
      const cases: [string, () => Promise<string>, string][] = [
        ["used invite", async () => used, INVALID],
        ["unknown invite", async () => `${sim.url}/pair#v=1&serverId=${info.serverId}&invite=${"0".repeat(24)}`, INVALID],
        ["malformed invite", async () => `${sim.url}/pair#v=1&serverId=${info.serverId}&invite=zz`, "qeld rejected the pairing request: malformed invite."],
        ["storage", async () => {
          await sim.control("config", "PUT", { pairingStorageFails: true });
          return (await sim.control("link")).link;
        }, "The computer could not save the pairing. Ask its administrator to check qeld's storage, then try again."],
        ["old qeld", async () => {
          await sim.control("config", "PUT", { pairingStorageFails: false, pairing: false });
          return (await sim.control("link")).link;
        }, "This qeld does not support pairing. Update qeld on the computer."],
        ["another server", async () => {
          await sim.control("config", "PUT", { pairing: true });
          return (await sim.control("link")).link.replace(`serverId=${info.serverId}`, "serverId=srv-elsewhere");
        }, "The computer answered with a different server ID than the link. Check the address and run qeld link again."],
        ["unreachable", async () => `${closedPort}/pair#v=1&serverId=s&invite=${"1".repeat(24)}`, `Could not reach ${closedPort}. Check the network or VPN and that the computer is awake. (Failed to fetch)`],
      ];
      for (const [what, make, message] of cases) {
        const link = await make();
        await field.fill(link);
        await field.press("Enter");
        await heading(page, "Pair with this computer?").waitFor();
        // A rename before the attempt must survive its failure.
        await dialog(page).getByRole("button", { name: "Rename" }).click();
        await dialog(page).getByRole("textbox", { name: "Computer name" }).fill(`Lab ${what}`);
        await dialog(page).getByRole("textbox", { name: "Computer name" }).press("Enter");
        await dialog(page).getByRole("button", { name: "Pair", exact: true }).click();
        await eventually(async () => expect_equal(await alert.textContent(), message, what), what);
        expect_equal(await dialog(page).getByTestId("computer-name").textContent(), `Lab ${what}`, `${what}: name kept`);
        expect_true(await dialog(page).getByRole("button", { name: "Pair", exact: true }).isEnabled(), `${what}: can try again`);
        await dialog(page).getByRole("button", { name: "Back", exact: true }).click();
        expect_equal(await field.inputValue(), link, `${what}: link kept`);
      }
      expect_equal((await stored_app_state(page))?.state.machines ?? [], [], "nothing paired");
      expect_equal((await sim.control("clients", "GET")).map((c: any) => c.name), ["other", "Qel on Linux"], "pairings on the daemon");
    },
  },
  {
    name: "the same server at a second origin adds an address with a route chip; the chip switches routes",
    async run(ctx) {
      const { page, sim } = ctx;
      await with_clipboard(ctx);
      await pair_through_dialog(page, (await sim.control("link")).link, "Pair with this computer?", "Pair");
      const second = (await sim.control("listen")).url as string;
      await set_clipboard(page, (await sim.control("link", "POST", { url: second })).link);
      await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }).click();
      await heading(page, "Add an address to qeld-sim?").waitFor();
      expect_true(await dialog(page).getByText("Qel uses this address from now on; switch with the address chip next to qeld-sim in the sidebar.").isVisible(), "note");
      expect_equal(await dialog(page).getByTestId("link-origin").textContent(), `${new URL(second).host} · Remote 2 · not encrypted`, "the new address's label");
      await dialog(page).getByRole("button", { name: "Add address", exact: true }).click();
      await dialog(page).waitFor({ state: "detached" });

      let m = (await stored_machines(page))[0];
      expect_equal(m.addresses.map((a: any) => a.url), [sim.url, second], "two addresses");
      expect_equal(m.route, m.addresses[1].id, "the new address is the route");
      expect_equal((await stored_machines(page)).length, 1, "still one computer");
      const chip = page.getByRole("button", { name: "Route to qeld-sim: Remote 2" });
      await chip.click();
      const menu = page.getByRole("menu");
      expect_true(await menu.getByText("Reach qeld-sim over").isVisible(), "menu heading");
      const choices = menu.getByRole("menuitemcheckbox");
      expect_equal(await choices.count(), 2, "one choice per address");
      expect_equal(await choices.nth(1).getAttribute("aria-checked"), "true", "route checked");
      await choices.nth(0).click();
      await page.getByRole("button", { name: "Route to qeld-sim: Remote", exact: true }).waitFor();
      m = (await stored_machines(page))[0];
      expect_equal(m.route, m.addresses[0].id, "route switched");

      // The computer's context menu offers the same switch.
      await page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: /^qeld-sim/ }).click({ button: "right" });
      const items = page.getByRole("menu").getByRole("menuitem");
      expect_equal(await items.allTextContents(), ["New chat", "Use Remote (in use)", "Use Remote 2", "Computer settings…"], "computer menu");
      expect_equal(await items.nth(1).getAttribute("aria-disabled"), "true", "the route is not offered again");
      await items.nth(2).click();
      await page.getByRole("button", { name: "Route to qeld-sim: Remote 2" }).waitFor();
      expect_equal((await stored_machines(page))[0].route, m.addresses[1].id, "route switched back");
    },
  },
  {
    name: "\"Use …\" in the route banner switches to another address when the route is not reachable",
    async run(ctx) {
      const { page, sim } = ctx;
      await with_clipboard(ctx);
      await pair_through_dialog(page, (await sim.control("link")).link, "Pair with this computer?", "Pair");
      await eventually(async () => expect_true((await sim.control("requests?path=/health", "GET")).length > 0, "Health"), "first Health");
      // From now on Health fails, so the new address is never reached.
      await sim.control("respond", "POST", { path: "/health", status: 500, body: { error: "down" }, times: -1 });
      const second = (await sim.control("listen")).url as string;
      await pair_through_dialog(page, (await sim.control("link", "POST", { url: second })).link, "Add an address to qeld-sim?", "Add address");
      const banner = page.getByRole("status").filter({ hasText: "not reachable" });
      await banner.waitFor();
      expect_true((await banner.textContent())!.includes("Remote 2 not reachable"), "banner text");
      await banner.getByRole("button", { name: "Use Remote" }).click();
      await banner.waitFor({ state: "detached" });
      const m = (await stored_machines(page))[0];
      expect_equal(m.route, m.addresses[0].id, "route switched to the first address");
    },
  },
  {
    name: "a 401 marks the computer as needing pairing, shows the needs-pairing view, and pairing again restores it",
    timeoutMs: 120_000,
    async run(ctx) {
      const { page, sim } = ctx;
      await with_clipboard(ctx);
      await pair_through_dialog(page, (await sim.control("link")).link, "Pair with this computer?", "Pair");
      const [client] = await sim.control("clients", "GET");
      await eventually(async () => expect_true((await sim.control("requests?path=/health", "GET")).length > 0, "Health"), "first Health");
      await sim.control("revoke", "POST", { token: client.token });
      // The next Health poll (every 30 s) is answered 401.
      await page.locator('main[data-view="needs-pairing"]').waitFor({ timeout: 60_000 });
      await page.getByRole("heading", { name: "qeld-sim needs pairing" }).waitFor();
      expect_true(await page.getByText("and paste the new link. Its conversations are kept.").isVisible(), "card text");
      expect_equal((await stored_machines(page))[0].addresses[0].needsPairing, true, "stored needsPairing");
      expect_true(await page.getByRole("navigation", { name: "Computers" }).getByText("Needs pairing").isVisible(), "sidebar mark");

      await set_clipboard(page, "");
      const reads = await clipboard_reads(page);
      await page.getByRole("button", { name: "Pair again", exact: true }).click();
      await heading(page, "Pair qeld-sim again").waitFor();
      await clipboard_looked(page, reads);
      expect_true(await dialog(page).getByText("Or add another of its addresses, such as its Tailscale one.").isVisible(), "subtitle");
      await set_clipboard(page, (await sim.control("link")).link);
      await dialog(page).getByRole("button", { name: "Paste" }).click();
      await heading(page, "Pair qeld-sim again?").waitFor();
      await dialog(page).getByRole("button", { name: "Pair again", exact: true }).click();
      await page.locator('main[data-view="chat"]').waitFor();
      // The view may change before the store has written the cleared mark.
      await eventually(async () => {
        const m = (await stored_machines(page))[0];
        expect_equal([m.addresses.length, m.addresses[0].needsPairing], [1, false], "paired again at the same address");
      }, "the stored mark");
    },
  },
  ...keyboard_confirm_tests(),
];

/** What has the keyboard focus: a control's accessible name or text, or "the page". */
const focus_name = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "the page";
    return e === document.querySelector('[role="dialog"]') ? "the dialog" : (e.getAttribute("aria-label") ?? e.textContent?.trim() ?? e.tagName);
  });
const has_focus = (control: Locator) => control.evaluate((e) => e === document.activeElement);

/** The confirm step, reached from a typed link with the keyboard alone, puts the focus on what it asks for. */
function keyboard_confirm_tests(): PageTest[] {
  const cases: {
    name: string;
    /** A computer paired before, when the case needs one. */
    known?: (simUrl: string) => Record<string, unknown>;
    opener: (page: Page) => Locator;
    heading: string;
    focused: (page: Page) => Locator;
    /** The keys that follow, and what they do. */
    then: (page: Page) => Promise<void>;
  }[] = [
    {
      name: "a new computer: the focus is on Pair, and Enter pairs",
      opener: (page) => page.getByRole("navigation", { name: "Computers" }).getByRole("button", { name: "Add a computer" }),
      heading: "Pair with this computer?",
      focused: (page) => dialog(page).getByRole("button", { name: "Pair", exact: true }),
      then: async (page) => {
        await page.keyboard.press("Enter");
        await dialog(page).waitFor({ state: "detached" });
        await page.getByText("qeld-sim is ready").waitFor();
        // The new computer's composer took the focus as the dialog closed: it stays there.
        const prompt = page.getByRole("textbox", { name: "Task prompt" });
        await eventually(async () => expect_true(await has_focus(prompt), `focus in the composer, not on ${await focus_name(page)}`), "the composer focused");
      },
    },
    {
      name: "a link for another computer than the one paired again: the focus is on the check box that holds the action back",
      known: (url) => ({
        machines: [{ id: "lab", name: "studio", serverId: "srv-studio", route: "lab", addresses: [{ id: "lab", url, needsPairing: true }] }],
        activeMachineId: "lab",
      }),
      opener: (page) => page.getByRole("main").getByRole("button", { name: "Pair again" }),
      heading: "Pair studio again?",
      focused: (page) => dialog(page).getByRole("checkbox", { name: /^This link is for a different computer than studio/ }),
      then: async (page) => {
        await page.keyboard.press("Space");
        expect_true(await dialog(page).getByRole("button", { name: "Pair again", exact: true }).isEnabled(), "the action once confirmed");
      },
    },
  ];
  return cases.map((c) => ({
    name: `confirm step with the keyboard: ${c.name}`,
    async run(ctx: Ctx) {
      const { page, context, app, sim } = ctx;
      if (c.known) await seed_app_state(page, c.known(sim.url));
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app });
      await page.goto(app + "/");
      const opener = c.opener(page);
      await opener.waitFor();
      // The worker's browser shares one clipboard: a link left there would skip the link step.
      await set_clipboard(page, "");
      await opener.focus();
      await opener.press("Enter");
      const field = dialog(page).getByRole("textbox", { name: "2. Paste the link it prints" });
      await field.waitFor();
      await eventually(async () => expect_true(await has_focus(field), `focus in the link field, not on ${await focus_name(page)}`), "the link step focused");
      await page.keyboard.type((await sim.control("link")).link);
      await page.keyboard.press("Enter");
      await heading(page, c.heading).waitFor();
      expect_true(await has_focus(c.focused(page)), `the focus on the step's control, not on ${await focus_name(page)}`);
      await c.then(page);
    },
  }));
}
