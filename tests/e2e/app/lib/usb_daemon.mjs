// Drives the test daemon's tunnel endpoint (tests/native/usb_mod/daemon): one command a line on
// its standard input, one JSON line back on its standard output for each.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { join } from "node:path";
import { buildDir } from "./harness.mjs";

export const usbDaemonBinary = join(buildDir, "tests/native/usb_mod/qel_usb_test_daemon");

// Starts a daemon that accepts the tunnel of `session` with the bearer `token`; answers
// { port, baseUrl, command(line), stop() } once it listens.
export async function startUsbDaemon({ session, token }) {
  const child = spawn(usbDaemonBinary, ["--session", session, "--token", token], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const lines = [];
  const waiting = [];
  let exited = false;
  const fail = (why) => {
    exited = true;
    for (const w of waiting.splice(0)) w.reject(new Error(`test daemon: ${why}\n${stderr}`));
  };
  child.on("error", (e) => fail(e.message));
  child.on("exit", (code, signal) => fail(`exited (${code ?? signal})`));
  createInterface({ input: child.stdout }).on("line", (line) => {
    const w = waiting.shift();
    if (w) w.resolve(JSON.parse(line));
    else lines.push(JSON.parse(line));
  });
  const next = () =>
    new Promise((resolve, reject) => {
      if (lines.length) resolve(lines.shift());
      else if (exited) reject(new Error(`test daemon: gone\n${stderr}`));
      else waiting.push({ resolve, reject });
    });

  const { port } = await next();
  return {
    port,
    baseUrl: `http://127.0.0.1:${port}`,
    // Sends one command and answers the daemon's JSON line for it; the daemon bounds every wait
    // itself, so this always comes back.
    command(line) {
      child.stdin.write(line + "\n");
      return next();
    },
    async stop() {
      if (exited) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.stdin.end("quit\n");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await gone;
      clearTimeout(timer);
    },
  };
}
