// The live desktop in the real window: pairing with the simulated daemon, opening the side panel,
// waking the screen and reading what the canvas shows.
import { startApp, pageReady, freshHome, waitFor, closeApp } from "./harness.mjs";
import { privateBus, startSim } from "./services.mjs";

const ENTER = "\uE007";
export const SCREEN = "//section[contains(@aria-label, ' screen')]";

/**
 * A paired program showing the side panel of the simulated computer. `prepare` (home, bus env)
 * runs in the new home before the program starts.
 */
export async function livePanel(mark, prepare) {
  const home = freshHome();
  const bus = await privateBus({ home, secretService: false });
  await prepare?.(home, bus.env);
  const sim = await startSim();
  await sim.control("live", "PUT", { webrtc: "off" });
  const app = await startApp({ env: { ...home.env, ...bus.env, QEL_E2E_MARK: mark } });
  const stop = async () => {
    await closeApp(app, mark).catch(() => {});
    await sim.stop();
    await bus.stop();
    home.remove();
  };
  try {
    await pageReady(app);
    await waitFor("the welcome view", () => app.script(`return !!document.querySelector('main[data-view="welcome"]');`), 60000);
    const { link } = await sim.control("link");
    await app.click("//main//button[normalize-space()='Add a computer']");
    await waitFor("the link field", () => app.script(`return !!document.querySelector("#pairing-link");`), 30000);
    await app.type("#pairing-link", link + ENTER);
    await waitFor("the confirm step", () => app.script(`return document.querySelector('[role="dialog"] h2')?.textContent === "Pair with this computer?";`), 30000);
    await app.click("//div[@role='dialog']//button[normalize-space()='Pair']");
    await waitFor("the paired computer", () => app.script(`return !document.querySelector('[role="dialog"]') && !!document.querySelector('main[data-view="chat"]');`), 60000);
    await app.script(`window.dispatchEvent(new KeyboardEvent("keydown", { key: "B", code: "KeyB", ctrlKey: true, shiftKey: true, bubbles: true }));`);
    await waitFor("the screen panel", () => app.script(`return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;`, SCREEN), 30000);
    return { app, sim, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

/** What the stage shows: texts, whether the canvas is visible, and its centre colour and counter. */
export const STAGE = `
  const section = document.evaluate(${JSON.stringify(SCREEN)}, document, null, 9, null).singleNodeValue;
  const canvas = section?.querySelector("canvas");
  let picture = null;
  if (canvas && canvas.width && !canvas.classList.contains("invisible")) {
    const ctx = canvas.getContext("2d");
    const at = (x, y) => Array.from(ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data.slice(0, 3));
    const band = Math.max(2, Math.floor(canvas.height / 16) * 2);
    let counter = 0;
    for (let bit = 0; bit < 16; bit++) counter = counter * 2 + (at((bit + 0.5) * canvas.width / 16, band / 2)[0] > 128 ? 1 : 0);
    picture = { width: canvas.width, height: canvas.height, colour: at(canvas.width / 2, canvas.height / 2), counter };
  }
  const badge = [...(section?.querySelectorAll("span") ?? [])].find((s) => s.textContent.startsWith(" Live"));
  return { text: section?.textContent ?? "", picture, badge: badge?.textContent ?? null, readout: badge?.title ?? null };`;
