#!/usr/bin/env -S npx tsx
import { parseArgs } from "node:util";
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { start_sim } from "./server.ts";

const { values } = parseArgs({
  options: {
    host: { type: "string", default: "127.0.0.1" },
    port: { type: "string", default: process.env.QELD_SIM_PORT ?? "7777" },
    token: { type: "string", default: process.env.QELD_SIM_TOKEN },
    "server-id": { type: "string" },
    name: { type: "string" },
    state: { type: "string" },
    help: { type: "boolean", short: "h" },
  },
});

if (values.help) {
  console.log("usage: qeld-sim [--host 127.0.0.1] [--port 7777 | 0 for any free port] [--token TOKEN] [--server-id ID] [--name NAME] [--state FILE]");
  process.exit(0);
}

const host = values.host!;
if (!/^(127\.\d+\.\d+\.\d+|::1|localhost)$/.test(host)) {
  console.error("qeld-sim: listens on loopback only (127.0.0.0/8, ::1)");
  process.exit(2);
}

// With a state file the computer keeps its server id, its token and the devices paired with it
// across restarts, as a real qeld does: a restart does not ask every window to pair again.
interface Kept {
  serverId?: string;
  token?: string;
  clients?: { clientId: string; name: string; token: string; pairedAt: number }[];
}
const statePath = values.state;
const kept: Kept = statePath && existsSync(statePath) ? (JSON.parse(readFileSync(statePath, "utf8")) as Kept) : {};
const sim = await start_sim({
  host,
  port: Number(values.port),
  token: values.token ?? kept.token,
  serverId: values["server-id"] ?? kept.serverId,
});
if (statePath) {
  for (const client of kept.clients ?? []) {
    sim.state.clients.set(client.token, client);
    sim.state.tokens.add(client.token);
  }
  const save = () => {
    const record: Kept = { serverId: sim.state.serverId, token: sim.state.token, clients: [...sim.state.clients.values()] };
    writeFileSync(`${statePath}.tmp`, JSON.stringify(record));
    renameSync(`${statePath}.tmp`, statePath);
  };
  sim.state.clientsChanged = save;
  save();
}
// The computer's name as pairing answers carry it, so that several simulated computers differ.
if (values.name) sim.state.startName = sim.state.computerName = values.name;
// Machine-readable first line, read by the page-test runner.
console.log(`qeld-sim listening url=${sim.url} token=${sim.state.token}`);
console.log(`  pairing link (one use, 10 minutes): ${sim.state.pairing_link(sim.url).link}`);
console.log(`  another link: curl -X POST ${sim.url}/__sim/link`);
console.log(`  control interface: ${sim.url}/__sim/ (see tests/qeld-sim/README.md)`);

const stop = () => void sim.close().then(() => process.exit(0));
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
