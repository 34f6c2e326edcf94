import { createHash, randomBytes } from "node:crypto";
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { native_double } from "../../../../ui/src/files/test-native.ts";
import { eventually, expect_equal, expect_true, seed_app_state, shell_double_commands, stored_app_state, type Ctx, type PageTest } from "../lib.ts";

// The Files dialog in Chromium against the simulated daemon. The page gets a desktop shell whose
// transfer and local-folder commands work on real files in a temporary folder (the shipped
// commands are exercised by the app tests); the daemon side is the sim's shared folder on disk.

interface FilesCtx {
  page: Page;
  /** The staging folder of the page's transfer commands. */
  staging: string;
  home: string;
  downloads: string;
  share: string;
  dialog: Locator;
  remote: Locator;
  local: Locator;
  transfers: Locator;
}

const sha = (data: Buffer) => createHash("sha256").update(data).digest("hex");

interface OpenOptions {
  /** Awaited before each native command is answered, to hold one at a point the test chooses. */
  hold?: (cmd: string) => Promise<void>;
  /** The transfer list as a former run of the window left it. */
  transfers?: unknown[];
  /** The computer's addresses and route, when not only the daemon's own origin ("a1", whose token the page has). */
  addresses?: { addresses: { id: string; url: string }[]; route: string };
}

async function open_files(ctx: Ctx, options: OpenOptions = {}): Promise<FilesCtx> {
  const { page, app, sim } = ctx;
  const root = await mkdtemp(join(tmpdir(), "qel-files-page-"));
  const home = join(root, "home");
  const downloads = join(home, "Downloads");
  await mkdir(downloads, { recursive: true });
  await mkdir(join(root, "staging"));
  const native = native_double(join(root, "staging"), { home, downloads });
  page.on("close", () => void rm(root, { recursive: true, force: true }));
  await page.exposeBinding("__qelNative", async (_source, cmd: string, args: Record<string, unknown>) => {
    if (args.base64) args = { id: args.id, offset: args.offset, data: Buffer.from(args.data as string, "base64") };
    await options.hold?.(cmd);
    const result = await native(cmd, args);
    return result instanceof ArrayBuffer ? { bytes: Buffer.from(result).toString("base64") } : { value: result };
  });
  // A text, not a function: the test runner's transform would add helpers the page does not have.
  await page.addInitScript(`(() => {
    const own = ${shell_double_commands(sim.token)};
    window.__QEL__ = {
      async invoke(cmd, args) {
        if (own[cmd]) return own[cmd](args);
        if (!/^(transfer|local)_/.test(cmd)) throw "unknown command " + cmd;
        // Bytes cross to the test process as Base64: far smaller than an array of numbers.
        if (Array.isArray(args.data) || ArrayBuffer.isView(args.data)) {
          let text = "";
          for (let i = 0; i < args.data.length; i += 8192) text += String.fromCharCode.apply(null, args.data.slice(i, i + 8192));
          args = { ...args, data: btoa(text), base64: true };
        }
        let answer;
        try {
          answer = await window.__qelNative(cmd, args);
        } catch (error) {
          throw String(error && error.message ? error.message : error).replace(/^Error: /, "");
        }
        if (answer.bytes === undefined) return answer.value;
        const raw = atob(answer.bytes);
        const out = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
        return out.buffer;
      },
      transformCallback: () => 1,
    };
  })();`);
  if (options.transfers) {
    await page.addInitScript((text) => {
      if (!sessionStorage.getItem("transfers seeded")) {
        localStorage.setItem("qel.fileTransfers.v2", text);
        sessionStorage.setItem("transfers seeded", "1");
      }
    }, JSON.stringify(options.transfers));
  }
  await seed_app_state(page, {
    machines: [{ id: "m1", name: "qeld-sim", ...(options.addresses ?? { addresses: [{ id: "a1", url: sim.url }] }) }],
    activeMachineId: "m1",
  });
  await page.goto(app + "/");
  await page.getByRole("banner").getByRole("button", { name: "Files" }).click();
  const dialog = page.getByRole("dialog", { name: "Files" });
  await dialog.waitFor();
  const { directory } = await sim.control("files", "GET");
  return {
    page,
    staging: join(root, "staging"),
    home,
    downloads,
    share: directory,
    dialog,
    remote: dialog.getByRole("listbox", { name: "qeld-sim files" }),
    local: dialog.getByRole("listbox", { name: "This computer files" }),
    transfers: dialog.getByRole("region", { name: "Transfers" }),
  };
}

const option = (list: Locator, name: string) => list.getByRole("option").filter({ hasText: new RegExp(`^${name.replace(/[.()]/g, "\\$&")}`) });

async function select(list: Locator, name: string) {
  await option(list, name).click();
  await eventually(async () => expect_equal(await option(list, name).getAttribute("aria-selected"), "true", `${name} selected`), name);
}

const option_names = async (list: Locator) => (await list.getByRole("option").allTextContents()).map((t) => t.replace(/\d+(\.\d)? (B|KiB|MiB)$/, ""));

/** Waits until a file is whole on disk (the finished row leaves after 4 s, too soon for a loaded machine). */
async function landed(path: string, sha256: string) {
  await eventually(async () => expect_equal(sha(await readFile(path)), sha256, `${path} whole`), `${path} to land`, 120_000);
}

export const files_tests: PageTest[] = [
  {
    name: "Files: uploads a file and a folder with an empty subfolder; both land in the shared folder",
    timeoutMs: 180_000,
    async run(ctx) {
      const f = await open_files(ctx);
      const data = randomBytes(10_000_000);
      await writeFile(join(f.downloads, "report 2.bin"), data);
      await mkdir(join(f.downloads, "photos/empty"), { recursive: true });
      await mkdir(join(f.downloads, "photos/trip"), { recursive: true });
      await writeFile(join(f.downloads, "photos/trip/b.jpg"), "b");
      await writeFile(join(f.downloads, "report 10.bin"), "x");
      await f.dialog.getByRole("button", { name: "Refresh" }).nth(1).click();
      await eventually(async () => expect_equal(await option_names(f.local), ["photos/", "report 2.bin", "report 10.bin"], "local listing"), "listing");
      expect_equal(await f.remote.textContent(), "No files yet. Upload one, or ask your agent to copy files here.", "empty share");
      const crumbs = await f.dialog.getByRole("navigation", { name: "This computer folder" }).getByRole("button").allTextContents();
      expect_equal(crumbs, ["Home", "Downloads"], "local crumbs");

      await select(f.local, "report 2.bin");
      await f.dialog.getByRole("button", { name: "Upload", exact: true }).click();
      await landed(join(f.share, "report 2.bin"), sha(data));
      await option(f.remote, "report 2.bin").waitFor({ timeout: 60_000 });

      await select(f.local, "photos");
      await f.dialog.getByRole("button", { name: "Upload", exact: true }).click();
      await landed(join(f.share, "photos/trip/b.jpg"), sha(Buffer.from("b")));
      expect_equal(await readdir(join(f.share, "photos/empty")), [], "empty subfolder created");
      expect_equal((await readFile(join(f.share, "photos/trip/b.jpg"))).toString(), "b", "file in a subfolder");
      // Finished transfers leave the list by themselves.
      await f.transfers.waitFor({ state: "detached", timeout: 10_000 });
    },
  },
  {
    name: "Files: downloads a file into the local folder and selects it there; a taken name is numbered",
    timeoutMs: 180_000,
    async run(ctx) {
      const f = await open_files(ctx);
      const data = randomBytes(6_000_000);
      await mkdir(join(f.share, "docs"));
      await writeFile(join(f.share, "docs/a.bin"), data);
      await writeFile(join(f.downloads, "a.bin"), "mine");
      await f.dialog.getByRole("button", { name: "Refresh" }).first().click();
      await option(f.remote, "docs").dblclick();
      await eventually(async () => expect_equal(await option_names(f.remote), ["a.bin"], "remote listing"), "docs listing");
      const crumbs = await f.dialog.getByRole("navigation", { name: "qeld-sim folder" }).getByRole("button").allTextContents();
      expect_equal(crumbs.slice(1), ["docs"], "remote crumbs");
      await select(f.remote, "a.bin");
      await f.dialog.getByRole("button", { name: "Download", exact: true }).click();
      await landed(join(f.downloads, "a (1).bin"), sha(data));
      await eventually(async () => expect_equal(await option(f.local, "a (1).bin").getAttribute("aria-selected"), "true", "placed file selected"), "selection", 30_000);
      expect_equal((await readFile(join(f.downloads, "a.bin"))).toString(), "mine", "existing file untouched");
    },
  },
  {
    name: "Files: an upload and a download pause, show bytes and speed, and continue to a verified file",
    timeoutMs: 240_000,
    async run(ctx) {
      const f = await open_files(ctx);
      await ctx.sim.control("files/faults", "PUT", { rate: 2_000_000 });
      const up = randomBytes(10_000_000);
      await writeFile(join(f.downloads, "up.bin"), up);
      // Twice as long: a download has two chunks on their way at once.
      await ctx.sim.control("files/put", "POST", { path: "down.bin", size: 20_000_000 });
      await f.dialog.getByRole("button", { name: "Refresh" }).first().click();
      await f.dialog.getByRole("button", { name: "Refresh" }).nth(1).click();

      for (const [list, name, button, total] of [
        [f.local, "up.bin", "Upload", "9\\.5"],
        [f.remote, "down.bin", "Download", "19\\.1"],
      ] as const) {
        await select(list, name);
        await f.dialog.getByRole("button", { name: button, exact: true }).click();
        const row = f.transfers.getByRole("listitem");
        const bar = row.getByRole("progressbar", { name: `Progress for ${name}` });
        await eventually(async () => expect_true(Number(await bar.getAttribute("value")) > 0, "some bytes moved"), "progress", 90_000);
        await eventually(async () => {
          const text = (await row.textContent()) ?? "";
          expect_true(new RegExp(`MiB of ${total} MiB · [1-9][\\d.]* (B|KiB|MiB)/s\\d+%`).test(text), `bytes and speed in ${text}`);
        }, "speed", 90_000);
        // The header's Files button shows how far what moves is, and nothing once it is paused.
        const onButton = ctx.page.locator('[aria-label="Transfer progress"]');
        await eventually(async () => expect_true(/^\d+%$/.test((await onButton.textContent()) ?? ""), "progress on the Files button"), "button progress");
        await row.getByRole("button", { name: "Pause" }).click();
        await row.getByText("Paused").waitFor();
        await eventually(async () => expect_equal(await onButton.count(), 0, "progress on the Files button once paused"), "button progress gone");
        await ctx.sim.control("files/faults", "PUT", { rate: null });
        await row.getByRole("button", { name: "Continue" }).click();
        await landed(...(name === "up.bin" ? [join(f.share, "up.bin"), sha(up)] : [join(f.downloads, "down.bin"), (await ctx.sim.control("files/info?path=down.bin", "GET")).sha256]) as [string, string]);
        await ctx.sim.control("files/faults", "PUT", { rate: 2_000_000 });
      }
    },
  },
  {
    name: "Files: a file changed on the computer mid-download and a connection cut mid-chunk each give their text",
    timeoutMs: 240_000,
    async run(ctx) {
      const f = await open_files(ctx);
      await ctx.sim.control("files/faults", "PUT", { rate: 1_000_000 });
      // Long enough that chunks are still to be asked for when the file changes, with two on their
      // way, even on a busy machine: the failure ends the download, so the length costs nothing.
      await ctx.sim.control("files/put", "POST", { path: "moving.bin", size: 48_000_000 });
      await f.dialog.getByRole("button", { name: "Refresh" }).first().click();
      await select(f.remote, "moving.bin");
      await f.dialog.getByRole("button", { name: "Download", exact: true }).click();
      const row = f.transfers.getByRole("listitem");
      await eventually(async () => expect_true(Number(await row.getByRole("progressbar").getAttribute("value")) > 0, "bytes"), "progress", 90_000);
      await ctx.sim.control("files/put", "POST", { path: "moving.bin", size: 20_000_000 });
      await row.getByText("Remote file changed. Cancel this download and download the new version.").waitFor({ timeout: 90_000 });
      await row.getByRole("button", { name: "Cancel" }).click();
      await f.transfers.waitFor({ state: "detached" });

      await ctx.sim.control("files/faults", "PUT", { rate: null, cut: 1, cutAfter: 1 });
      await ctx.sim.control("files/put", "POST", { path: "short.bin", size: 5_000_000 });
      await f.dialog.getByRole("button", { name: "Refresh" }).first().click();
      await select(f.remote, "short.bin");
      await f.dialog.getByRole("button", { name: "Download", exact: true }).click();
      await row.getByText("Incomplete download chunk; retry to continue").waitFor({ timeout: 90_000 });
      await row.getByRole("button", { name: "Retry" }).click();
      await landed(join(f.downloads, "short.bin"), (await ctx.sim.control("files/info?path=short.bin", "GET")).sha256);
    },
  },
  {
    name: "Files: rename selects the name up to its extension; delete asks first; errors stay in their dialog",
    async run(ctx) {
      const f = await open_files(ctx);
      await ctx.sim.control("files/put", "POST", { path: "report.final.pdf", text: "pdf" });
      await ctx.sim.control("files/put", "POST", { path: "taken.txt", text: "t" });
      await ctx.sim.control("files/put", "POST", { path: "old/inner.txt", text: "i" });
      await f.dialog.getByRole("button", { name: "Refresh" }).first().click();
      await option(f.remote, "report.final.pdf").click({ button: "right" });
      await f.page.getByRole("menuitem", { name: "Rename…" }).click();
      const rename = f.page.getByRole("dialog", { name: "Rename file" });
      const field = rename.getByRole("textbox", { name: "New name" });
      await eventually(
        async () => expect_equal(await field.evaluate((el: HTMLInputElement) => el.value.slice(el.selectionStart!, el.selectionEnd!)), "report.final", "selected part"),
        "selection",
      );
      expect_true(await rename.getByRole("button", { name: "Rename" }).isDisabled(), "unchanged name cannot be submitted");
      await field.fill("taken.txt");
      await rename.getByRole("button", { name: "Rename" }).click();
      await rename.getByRole("alert").getByText("A file or folder with that name already exists").waitFor();
      await field.fill("  final.pdf ");
      await rename.getByRole("button", { name: "Rename" }).click();
      await rename.waitFor({ state: "detached" });
      await eventually(async () => expect_equal(await option(f.remote, "final.pdf").getAttribute("aria-selected"), "true", "renamed and selected"), "rename");
      expect_equal((await readFile(join(f.share, "final.pdf"))).toString(), "pdf", "renamed on disk");

      await option(f.remote, "old").click({ button: "right" });
      await f.page.getByRole("menuitem", { name: "Delete…" }).click();
      const confirm = f.page.getByRole("dialog", { name: "Delete old and everything in it?" });
      await confirm.getByText("It is removed from the computer and cannot be restored.").waitFor();
      await confirm.getByRole("button", { name: "Delete" }).click();
      await eventually(async () => expect_equal(await option_names(f.remote), ["final.pdf", "taken.txt"], "listing after delete"), "delete");
      expect_equal((await readdir(f.share)).sort(), ["final.pdf", "taken.txt"], "deleted on disk");

      await ctx.sim.control("respond", "POST", { path: "/files/taken.txt", status: 500, body: { error: "disk on fire" } });
      await option(f.remote, "taken.txt").click({ button: "right" });
      await f.page.getByRole("menuitem", { name: "Delete…" }).click();
      await f.page.getByRole("dialog", { name: "Delete taken.txt?" }).getByRole("button", { name: "Delete" }).click();
      await f.dialog.getByRole("alert").getByText("disk on fire").waitFor();
    },
  },
  {
    name: "Files: a failed listing shows in its pane with Retry; a folder being walked shows as started and cannot be started twice",
    timeoutMs: 120_000,
    async run(ctx) {
      let walks = 0;
      let letWalk!: () => void;
      const walkHeld = new Promise<void>((go) => (letWalk = go));
      const f = await open_files(ctx, {
        hold: async (cmd) => {
          if (cmd !== "local_walk") return;
          walks++;
          await walkHeld;
        },
      });
      await f.remote.getByText("No files yet.", { exact: false }).waitFor();
      await ctx.sim.control("respond", "POST", { path: "/files", status: 500, body: { error: "share offline" } });
      await f.dialog.getByRole("button", { name: "Refresh" }).first().click();
      await f.remote.getByText("share offline").waitFor();
      expect_equal(await f.remote.getByText("Loading…").count(), 0, "no Loading… after the failure");
      await f.dialog.getByRole("alert").getByText("share offline").waitFor();
      await f.remote.getByRole("button", { name: "Retry" }).click();
      await f.remote.getByText("No files yet.", { exact: false }).waitFor();
      expect_equal(await f.dialog.getByRole("alert").count(), 0, "the error line cleared");

      await mkdir(join(f.downloads, "tree/empty"), { recursive: true });
      await writeFile(join(f.downloads, "tree/leaf.txt"), "leaf");
      await f.dialog.getByRole("button", { name: "Refresh" }).nth(1).click();
      await select(f.local, "tree");
      const upload = f.dialog.getByRole("button", { name: "Upload", exact: true });
      await upload.click();
      const row = f.transfers.getByRole("listitem", { name: "Upload tree" });
      await row.getByText("Preparing…").waitFor();
      expect_true(await upload.isDisabled(), "a second start of the folder is disabled");
      letWalk();
      await landed(join(f.share, "tree/leaf.txt"), sha(Buffer.from("leaf")));
      expect_equal(await readdir(join(f.share, "tree/empty")), [], "the empty folder created");
      expect_equal(walks, 1, "the folder walked once");
      await eventually(async () => expect_true(!(await upload.isDisabled()), "Upload enabled again"), "upload enabled");
    },
  },
  {
    name: "Files: the dialog takes 88% of a short window's height; a transfer stopped by a restart reads Paused",
    async run(ctx) {
      await ctx.page.setViewportSize({ width: 1200, height: 700 });
      const record = {
        id: "0f8fad5b-d9cb-469f-a165-70867728950e",
        machineId: "m1",
        base: ctx.sim.url,
        kind: "upload",
        name: "big.bin",
        remotePath: "big.bin",
        source: "/nowhere/big.bin",
        size: 10,
        sha256: "a".repeat(64),
        bytes: 10,
        uploaded: true,
        url: `${ctx.sim.url}/file-uploads/${"b".repeat(32)}`,
        status: "running",
        message: "Verifying upload…",
      };
      const f = await open_files(ctx, { transfers: [record] });
      const height = await f.dialog.evaluate((el) => el.getBoundingClientRect().height);
      expect_true(Math.abs(height - 0.88 * 700) < 1, `dialog height ${height} is 88% of 700`);
      const row = f.transfers.getByRole("listitem", { name: "Upload big.bin" });
      await row.getByText("Paused", { exact: true }).waitFor();
      expect_equal(await row.getByText("Verifying upload…").count(), 0, "no step text");
      await row.getByRole("button", { name: "Continue" }).waitFor();
    },
  },
  ...[
    ["a file name that is not a text", { directory: "/srv/share", folders: [], files: [{ name: { bad: 1 }, size: 3 }] }],
    ["a folder path that is not a text", { directory: 5, folders: [], files: [] }],
  ].map(([what, body]) => ({
    name: `Files: a listing with ${what} is read defensively and the window stays usable`,
    async run(ctx: Ctx) {
      await ctx.sim.control("respond", "POST", { path: "/files", status: 200, body, times: -1 });
      const f = await open_files(ctx);
      // The entry that cannot be shown is left out; the rest of the dialog draws as usual.
      await f.remote.getByText("No files yet.", { exact: false }).waitFor({ timeout: 20_000 });
      // Closed, the dialog leaves the window as it was (while open, it hides the rest from the reader).
      await f.dialog.getByRole("button", { name: "Close" }).click();
      await f.dialog.waitFor({ state: "detached" });
      await f.page.getByRole("banner").getByRole("button", { name: "Files" }).waitFor();
    },
  })),
  {
    name: "Files: a transfer record the dialog cannot draw fails inside the dialog; the window stays usable",
    async run(ctx) {
      const record = {
        id: "7c9e6679-7425-40de-944b-e07fc1f90ae7",
        machineId: "m1",
        base: ctx.sim.url,
        kind: "upload",
        name: { bad: 1 },
        remotePath: "odd.bin",
        size: 10,
        sha256: "",
        bytes: 0,
        status: "paused",
      };
      const f = await open_files(ctx, { transfers: [record] });
      await f.dialog.getByRole("alert").getByText("Couldn't show the files", { exact: true }).waitFor({ timeout: 20_000 });
      await f.dialog.getByRole("button", { name: "Close" }).click();
      await f.dialog.waitFor({ state: "detached" });
      await f.page.getByRole("banner").getByRole("button", { name: "Files" }).waitFor();
    },
  },
  ...([
    ["whose Health cannot be read says it is unreachable", "unreachable"],
    ["whose qeld has no file transfers asks to update it", "old"],
  ] as const).map(([what, kind]) => ({
    name: `Files: a computer ${what}; its transfers still show below, and Cancel removes them`,
    async run(ctx: Ctx) {
      if (kind === "unreachable") await ctx.sim.control("respond", "POST", { path: "/health", status: 503, body: { error: "starting" }, times: -1 });
      else await ctx.sim.control("features", "PUT", { fileTransfers: false });
      const record = {
        id: "0f8fad5b-d9cb-469f-a165-70867728950f",
        machineId: "m1",
        base: ctx.sim.url,
        kind: "upload",
        name: "stuck.bin",
        remotePath: "stuck.bin",
        source: "/nowhere/stuck.bin",
        size: 10,
        sha256: "a".repeat(64),
        bytes: 0,
        status: "paused",
      };
      const f = await open_files(ctx, { transfers: [record] });
      const unreachable = f.dialog.getByText("The computer is unreachable.", { exact: true });
      const update = f.dialog.getByText("Update qeld to a version with file transfers, then reconnect.", { exact: true });
      await (kind === "unreachable" ? unreachable : update).waitFor({ timeout: 20_000 });
      expect_equal(await (kind === "unreachable" ? update : unreachable).count(), 0, "only the text that fits");
      const row = f.dialog.getByRole("listitem", { name: "Upload stuck.bin" });
      await row.getByRole("button", { name: "Cancel" }).click();
      await row.waitFor({ state: "detached" });
    },
  })),
  {
    name: "Files: a transfer that meets a revoked pairing shows why in its row; the dialog stays",
    async run(ctx) {
      const f = await open_files(ctx);
      await ctx.sim.control("files/put", "POST", { path: "x.bin", size: 100_000 });
      await f.dialog.getByRole("button", { name: "Refresh" }).first().click();
      await select(f.remote, "x.bin");
      await ctx.sim.control("revoke", "POST", {});
      await f.dialog.getByRole("button", { name: "Download", exact: true }).click();
      await f.transfers.getByText("This device needs to be paired again", { exact: false }).waitFor({ timeout: 20_000 });
    },
  },
  {
    name: "Files: when this computer's places cannot be read, the local pane says so instead of Loading…",
    async run(ctx) {
      const f = await open_files(ctx, {
        hold: async (cmd) => {
          if (cmd === "local_places") throw new Error("Access is denied. (os error 5)");
        },
      });
      await f.dialog.getByRole("alert").getByText("Access is denied.", { exact: false }).waitFor();
      await f.local.getByText("Access is denied.", { exact: false }).waitFor({ timeout: 10_000 });
      expect_equal(await f.local.getByText("Loading…").count(), 0, "no Loading… after the failure");
    },
  },
  {
    name: "Files: a folder upload that fails after the dialog was closed shows its error when the dialog opens again, once",
    async run(ctx) {
      let letWalk!: () => void;
      const walkHeld = new Promise<void>((go) => (letWalk = go));
      const f = await open_files(ctx, {
        hold: async (cmd) => {
          if (cmd === "local_walk") await walkHeld;
        },
      });
      await mkdir(join(f.downloads, "tree/empty"), { recursive: true });
      await writeFile(join(f.downloads, "tree/leaf.txt"), "leaf");
      await f.dialog.getByRole("button", { name: "Refresh" }).nth(1).click();
      await select(f.local, "tree");
      await f.dialog.getByRole("button", { name: "Upload", exact: true }).click();
      await f.transfers.getByRole("listitem", { name: "Upload tree" }).getByText("Preparing…").waitFor();
      await ctx.sim.control("respond", "POST", { path: "/file-folders", status: 507, body: { error: "no room for folders" } });
      await f.dialog.getByRole("button", { name: "Close" }).click();
      await f.dialog.waitFor({ state: "detached" });
      letWalk();
      await eventually(async () => expect_equal((await ctx.sim.control("requests?path=/file-folders", "GET")).length, 1, "the folder asked for"), "the folder request");
      const files = f.page.getByRole("banner").getByRole("button", { name: "Files" });
      await files.click();
      await f.dialog.getByRole("alert").getByText("no room for folders").waitFor();
      expect_equal(await f.transfers.count(), 0, "nothing of the folder queued");
      // Seen once: the next opening starts without it.
      await f.dialog.getByRole("button", { name: "Close" }).click();
      await f.dialog.waitFor({ state: "detached" });
      await files.click();
      await f.remote.getByText("No files yet.", { exact: false }).waitFor();
      expect_equal(await f.dialog.getByRole("alert").count(), 0, "no error line on the next opening");
    },
  },
  ...(["a computer", "an address"] as const).map((what) => ({
    name: `Files: removing ${what} whose daemon holds the DELETE of an unfinished upload shows the removal under way until it ends`,
    timeoutMs: 60_000,
    async run(ctx: Ctx) {
      // Removing an address ends the transfers made on it: here the second address, which is the
      // route and has this device's token.
      const second = what === "an address" ? ((await ctx.sim.control("listen")).url as string) : null;
      const base = second ?? ctx.sim.url;
      const upload = "d".repeat(32);
      const record = {
        id: "0f8fad5b-d9cb-469f-a165-707677289510",
        machineId: "m1",
        base,
        kind: "upload",
        name: "held.bin",
        remotePath: "held.bin",
        source: "/nowhere/held.bin",
        size: 10,
        sha256: "a".repeat(64),
        bytes: 4,
        status: "paused",
        url: `${base}/file-uploads/${upload}`,
      };
      const addresses = second ? { addresses: [{ id: "a0", url: ctx.sim.url }, { id: "a1", url: second }], route: "a1" } : undefined;
      const f = await open_files(ctx, { transfers: [record], addresses });
      await writeFile(join(f.staging, record.id), "staged");
      await f.transfers.getByRole("listitem", { name: "Upload held.bin" }).waitFor();
      // Longer than the page waits for it.
      await ctx.sim.control("delay", "POST", { path: `/file-uploads/${upload}`, ms: 15_000 });
      await f.dialog.getByRole("button", { name: "Close" }).click();
      await f.page.keyboard.press("Control+Comma");
      const settings = f.page.getByRole("dialog", { name: "Settings" });
      await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: /^qeld-sim/ }).click();
      let busy: Locator, gone: Locator;
      if (second) {
        await settings.getByRole("tab", { name: "Connection" }).click();
        const row = settings.locator("div.min-h-11").filter({ hasText: second });
        busy = row.getByRole("button", { name: "Remove address" });
        await busy.click();
        gone = row;
      } else {
        await settings.getByRole("button", { name: "Remove…" }).click();
        const confirm = f.page.getByRole("dialog", { name: "Remove qeld-sim?" });
        busy = confirm.getByRole("button", { name: "Remove", exact: true });
        await busy.click();
        gone = confirm;
      }
      await eventually(async () => expect_equal(await busy.getAttribute("aria-busy", { timeout: 1_000 }), "true", "busy"), "the removal shown under way", 4_000);
      await eventually(async () => {
        const deletes = (await ctx.sim.control(`requests?path=/file-uploads/${upload}`, "GET")).filter((r: any) => r.method === "DELETE");
        expect_equal(deletes.length, 1, "the upload's DELETE sent");
      }, "the upload's DELETE");
      await gone.waitFor({ state: "detached", timeout: 20_000 });
      const machines = (await stored_app_state(f.page)).state.machines;
      expect_equal(machines.map((m: any) => m.addresses.map((a: any) => a.url)), second ? [[ctx.sim.url]] : [], "what is left");
      await eventually(async () => expect_equal(await readdir(f.staging), [], "no staged copy"), "the staged copy discarded");
      // The row goes as the DELETE leaves; it reaches the daemon after its preflight, perhaps later.
      await eventually(async () => {
        const pairs = (await ctx.sim.control("requests?path=/pair", "GET")).filter((r: any) => r.method === "DELETE");
        expect_equal(pairs.length, 1, "the pairing removed once");
      }, "the pairing's DELETE");
    },
  })),
];
