// A page that drives the app's own pairing and removal code against the simulated daemon, with
// the token store and offline copies of the browser preview, and records the app log it writes.
import { parse_pairing_link } from "../../../../ui/src/pairing/link";
import { pair } from "../../../../ui/src/pairing/pair";
import { app, lines, tokens } from "./app";


const harness = {
  async pair(linkText: string, name = "Lab"): Promise<string> {
    const link = parse_pairing_link(linkText);
    const answer = await pair(link, "Qel page test");
    return app.completePairing({ ...answer, name, origin: link.origin });
  },
  remove_address: (machineId: string, addressId: string) => app.removeAddress(machineId, addressId),
  delete_machine: (machineId: string) => app.deleteMachine(machineId),
  state() {
    return { machines: app.state.machines, lines: [...lines], accounts: [...tokens.cache.keys()] };
  },
};

(window as unknown as { harness: typeof harness }).harness = harness;
