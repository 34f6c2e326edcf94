// The shipped program paired with the simulated daemon and its Files dialog open, for the file
// transfer tests and benchmark.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startApp, pageReady, invoke, waitFor, sleep } from "./harness.mjs";

export const FILES_BUTTON = "//*[@role='banner']//button[contains(., 'Files')]";
export const LOCAL_LIST = "This computer files";
export const REMOTE_LIST = "qeld-sim files";
export const UPLOAD_BUTTON = "//button[@title='Upload the selected item to the computer']";
export const DOWNLOAD_BUTTON = "//button[@title='Download the selected file to this folder']";
export const REFRESH_REMOTE = "(//button[@aria-label='Refresh'])[1]";
export const REFRESH_LOCAL = "(//button[@aria-label='Refresh'])[2]";

export const option = (list, name) =>
  `//*[@role='listbox'][@aria-label='${list}']//*[@role='option'][starts-with(normalize-space(.), '${name}')]`;

/** The program on `home`'s folders with no session bus: its token goes to the encrypted file. */
export function programEnv(home, extra = {}) {
  return { ...home.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home.root, "no-bus-here")}`, ...extra };
}

export async function openFiles(app) {
  await waitFor("the Files button", () => app.element(FILES_BUTTON).catch(() => null), 60000);
  await app.click(FILES_BUTTON);
  await waitFor("the Files dialog", () => app.element("//*[@role='dialog']").catch(() => null));
}

export async function choose(app, list, name) {
  await waitFor(`${name} listed`, () => app.element(option(list, name)).catch(() => null), 60000);
  await app.click(option(list, name));
}

/**
 * Starts the program, stores the daemon's token and a computer at its address, reloads and opens
 * Files. Answers the app and its Downloads folder (created).
 */
export async function startPaired(home, sim, token, extraEnv) {
  const app = await startApp({ env: programEnv(home, extraEnv) });
  await pageReady(app);
  const places = await invoke(app, "local_places");
  if (!places.ok) throw new Error(places.error);
  mkdirSync(places.value.downloads, { recursive: true });
  const stored = await invoke(app, "secret_set", { account: "a1.token", value: token });
  if (!stored.ok) throw new Error(stored.error);
  const machine = { id: "m1", name: "qeld-sim", addresses: [{ id: "a1", url: sim.url }], route: "a1" };
  await app
    .script(`localStorage.setItem("qel.app", JSON.stringify({ state: { machines: [arguments[0]], activeMachineId: "m1" }, version: 7 })); location.reload(); return null;`, machine)
    .catch(() => {});
  await sleep(500);
  await pageReady(app);
  await openFiles(app);
  return { app, downloads: places.value.downloads };
}
