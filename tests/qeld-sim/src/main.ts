#!/usr/bin/env -S npx tsx
import { parseArgs } from "node:util";
import { start_sim } from "./server.ts";

const { values } = parseArgs({
  options: {
    host: { type: "string", default: "127.0.0.1" },
    port: { type: "string", default: process.env.QELD_SIM_PORT ?? "7777" },
    token: { type: "string", default: process.env.QELD_SIM_TOKEN },
    "server-id": { type: "string" },
    name: { type: "string" },
    help: { type: "boolean", short: "h" },
  },
});

if (values.help) {
  console.log("usage: qeld-sim [--host 127.0.0.1] [--port 7777 | 0 for any free port] [--token TOKEN] [--server-id ID] [--name NAME]");
  process.exit(0);
}

const host = values.host!;
if (!/^(127\.\d+\.\d+\.\d+|::1|localhost)$/.test(host)) {
  console.error("qeld-sim: listens on loopback only (127.0.0.0/8, ::1)");
  process.exit(2);
}

const sim = await start_sim({ host, port: Number(values.port), token: values.token, serverId: values["server-id"] });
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
