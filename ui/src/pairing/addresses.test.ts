import { describe, expect, it } from "vitest";
import type { Address, Machine } from "../stores/app-state";
import {
  address_kind,
  address_label,
  base_url,
  default_computer_name,
  host_text,
  label_for_new_address,
  needs_pairing,
  route_address,
  same_origin,
} from "./addresses";

const machine = (addresses: Address[], route?: string): Machine => ({ id: "m", name: "M", addresses, route });

describe("address kind", () => {
  it.each([
    ["http://mini.local:7777", "LAN"],
    ["http://MINI.LOCAL.:7777", "LAN"],
    ["http://10.1.2.3", "LAN"],
    ["http://172.16.0.1", "LAN"],
    ["http://172.31.255.255", "LAN"],
    ["http://172.32.0.1", "Remote"],
    ["http://192.168.1.20:7777", "LAN"],
    ["http://192.169.1.20", "Remote"],
    ["http://169.254.10.1", "LAN"],
    ["http://[fe80::1]:7777", "LAN"],
    ["http://[fd12:3456::1]", "LAN"],
    ["http://[fc00::1]", "LAN"],
    ["http://[2001:db8::1]", "Remote"],
    ["http://100.101.1.2", "Remote"],
    ["https://mini.tail1234.ts.net", "Remote"],
    ["https://fdhost.example", "Remote"],
    ["not a url", "Remote"],
  ])("%s is %s", (url, kind) => expect(address_kind(url)).toBe(kind));
});

describe("address labels", () => {
  const addresses: Address[] = [
    { id: "a", url: "http://192.168.1.2:7777" },
    { id: "b", url: "https://mini.ts.net" },
    { id: "c", url: "http://mini.local:7777", label: "  " },
    { id: "d", url: "http://10.0.0.2:7777", label: " Office " },
    { id: "e", url: "http://10.0.0.3:7777" },
    { id: "f", url: "http://100.100.1.1:7777" },
  ];
  const m = machine(addresses);

  it("numbers the second and later unlabelled addresses of one kind", () => {
    expect(addresses.map((a) => address_label(m, a))).toEqual(["LAN", "Remote", "LAN 2", "Office", "LAN 3", "Remote 2"]);
  });

  it("gives the label a new address would get", () => {
    expect(label_for_new_address(m, "http://192.168.9.9:1")).toBe("LAN 4");
    expect(label_for_new_address(machine([]), "https://x.example")).toBe("Remote");
    expect(label_for_new_address(machine([{ id: "a", url: "http://10.0.0.1" }]), "https://x.example")).toBe("Remote");
  });
});

describe("routes and base URLs", () => {
  const a: Address = { id: "a", url: " http://10.0.0.1:7777/ " };
  const b: Address = { id: "b", url: "https://mini.ts.net", needsPairing: true };

  it("uses the route address, else the first", () => {
    expect(route_address(machine([a, b], "b"))).toBe(b);
    expect(route_address(machine([a, b], "gone"))).toBe(a);
    expect(base_url(machine([a, b]))).toBe("http://10.0.0.1:7777");
    expect(base_url(machine([]))).toBe("");
    expect([needs_pairing(machine([a, b])), needs_pairing(machine([a, b], "b")), needs_pairing(machine([]))]).toEqual([
      false,
      true,
      true,
    ]);
  });

  it("compares origins and names hosts", () => {
    expect(same_origin("http://h:1/", "http://h:1")).toBe(true);
    expect(same_origin("http://h:1", "https://h:1")).toBe(false);
    expect(same_origin("http://h:80", "http://h")).toBe(true);
    expect(same_origin("x", "x")).toBe(false);
    expect(host_text("https://mini.ts.net:8443/p")).toBe("mini.ts.net:8443");
    expect(host_text("junk")).toBe("junk");
  });

  it.each([
    ["http://mini.local:7777", "mini"],
    ["https://Lab-PC.tail1.ts.net", "lab-pc"],
    ["http://192.168.1.4:7777", "192.168.1.4"],
    ["http://[fe80::1]:7777", "fe80::1"],
    ["http://localhost:7777", "localhost"],
    ["http://.:1", "Computer"],
    ["nope", "Computer"],
  ])("default name of %s is %s", (origin, name) => expect(default_computer_name(origin)).toBe(name));
});
