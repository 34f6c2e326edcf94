import { describe, expect, it } from "vitest";
import { group_licenses, license_key, type LicenseEntry } from "./licenses";

const entry = (name: string, version: string, license = "MIT", source = "npm"): LicenseEntry => ({ name, version, license, source });

describe("licence list", () => {
  it("gives every row of a group its own key, also for one package shipped in two versions", () => {
    const entries = [entry("@types/unist", "3.0.3"), entry("@types/unist", "2.0.11"), entry("zlib1g", "1:1.2.13", "Zlib", "debian"), entry("zlib1g", "1:1.2.13", "Zlib", "npm")];
    for (const [, list] of group_licenses(entries, "")) {
      const keys = list.map(license_key);
      expect(new Set(keys).size).toBe(keys.length);
    }
  });
});
