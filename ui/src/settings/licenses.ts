export interface LicenseEntry {
  name: string;
  version: string;
  license: string;
  url?: string;
  source: string;
}

/** One row of the list: a package can ship in two versions (one nested under another package). */
export const license_key = (e: LicenseEntry) => `${e.source}:${e.name}@${e.version}`;

let loading: Promise<LicenseEntry[]> | null = null;

/** The licence list made at build time, fetched once from the page's own origin. */
export function load_licenses(): Promise<LicenseEntry[]> {
  loading ??= fetch("/licenses.json").then((res) => {
    if (!res.ok) throw new Error(`the licence list could not be read (${res.status})`);
    return res.json() as Promise<LicenseEntry[]>;
  });
  loading.catch(() => (loading = null));
  return loading;
}

/** Entries whose name or licence contains the search, grouped by licence, largest group first. */
export function group_licenses(entries: readonly LicenseEntry[], search: string): [string, LicenseEntry[]][] {
  const needle = search.trim().toLowerCase();
  const groups = new Map<string, LicenseEntry[]>();
  for (const e of entries) {
    if (needle && !e.name.toLowerCase().includes(needle) && !e.license.toLowerCase().includes(needle)) continue;
    groups.set(e.license, [...(groups.get(e.license) ?? []), e]);
  }
  return [...groups].sort((a, b) => b[1].length - a[1].length);
}
