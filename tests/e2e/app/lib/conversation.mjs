// Pairing the simulated daemon through the real window and reading the conversation view, for
// the tests and benchmarks of conversations in the program.
import { waitFor } from "./harness.mjs";

const ENTER = "\uE007";

// What the conversation view shows: main view, header texts, turns and their messages, composer.
export function conversationShown(app) {
  return app.script(`
    const main = document.querySelector("main[data-view]");
    const dialog = document.querySelector('[role="dialog"]');
    const banner = document.querySelector('[role="banner"]');
    const input = document.querySelector('textarea[aria-label="Task prompt"]');
    const send = document.querySelector('button[aria-label="Send"]');
    return {
      view: main && main.getAttribute("data-view"),
      dialog: dialog ? dialog.querySelector("h2")?.textContent ?? "" : null,
      header: banner ? banner.textContent : "",
      sync: document.querySelector("[data-sync]")?.textContent ?? "",
      // One entry per turn: it starts at a user item and takes the items up to the next one.
      turns: [...document.querySelectorAll("[data-transcript] [data-item]")].reduce((turns, item) => {
        const type = item.getAttribute("data-item-type");
        if (type === "user" || turns.length === 0) turns.push({ status: null, messages: [], code: [] });
        const turn = turns[turns.length - 1];
        const role = item.querySelector("[data-role]");
        if (role) {
          // A reply shows rendered, its code highlighted as it loads: it is compared by its last
          // block. Its text is read from the nodes, not as laid out: a settled turn skips layout
          // while the window is not on screen, and the engine then gives no laid-out text.
          const text = role.getAttribute("data-role") === "assistant" ? (role.querySelector(".prose-qel > :last-child")?.textContent ?? "").trim() : role.textContent;
          turn.messages.push(role.getAttribute("data-role") + ":" + text);
          turn.code.push(...[...item.querySelectorAll(".code-block")].map((c) => c.getAttribute("data-language")));
        }
        const state = item.querySelector("[data-turn-state]");
        if (state) turn.status = state.getAttribute("data-turn-state");
        return turns;
      }, []),
      composer: !!input,
      placeholder: input ? input.placeholder : null,
      sendEnabled: !!send && !send.disabled,
    };`);
}

export const untilShown = (app, what, check, timeoutMs = 60000) =>
  waitFor(what, async () => {
    const s = await conversationShown(app).catch(() => null);
    return s && check(s) && s;
  }, timeoutMs);

// Pairs the daemon by typing its link into the add-computer dialog; waits for the new chat.
export async function pairThroughDialog(app, sim) {
  await untilShown(app, "the welcome view", (s) => s.view === "welcome");
  await app.click("//main//button[normalize-space()='Add a computer']");
  await untilShown(app, "the link step", (s) => s.dialog === "Add a computer");
  const { link } = await sim.control("link");
  await app.type("#pairing-link", link + ENTER);
  await untilShown(app, "the confirm step", (s) => s.dialog === "Pair with this computer?");
  await app.click("//div[@role='dialog']//button[normalize-space()='Pair']");
  await untilShown(app, "the new chat", (s) => s.dialog === null && s.view === "chat" && s.composer);
}

export async function sendPrompt(app, text) {
  await app.type('textarea[aria-label="Task prompt"]', text + ENTER);
}
