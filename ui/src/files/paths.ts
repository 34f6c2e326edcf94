// Paths on both sides of a transfer: the shared folder's "/"-joined paths, this computer's own paths
// (either separator, drives), names, sizes and the order entries are listed in.

/** A folder and a name in the shared folder; the name alone at its root. */
export function remote_join(folder: string, name: string): string {
  return folder === "" ? name : `${folder}/${name}`;
}

export function remote_parent(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

/** A shared-folder path as it goes into a URL: each segment encoded on its own. */
export function remote_url_path(path: string): string {
  return path.split("/").map(encodeURIComponent).join("/");
}

export function local_separator(path: string): "\\" | "/" {
  return path.includes("\\") && !path.includes("/") ? "\\" : "/";
}

export function local_join(folder: string, name: string): string {
  const sep = local_separator(folder);
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

const DRIVE = /^[A-Za-z]:$/;

/** The folder above a local path; null at a root, a drive or a path without a separator. */
export function local_parent(path: string): string | null {
  const sep = local_separator(path);
  let p = path;
  while (p.length > 1 && p.endsWith(sep)) p = p.slice(0, -1);
  if (p === "/" || DRIVE.test(p)) return null;
  const at = p.lastIndexOf(sep);
  if (at < 0) return null;
  if (at === 0) return sep;
  const before = p.slice(0, at);
  if (DRIVE.test(before)) return before + sep;
  return before;
}

/** The last segment, either separator, trailing separators ignored. */
export function base_name(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const parts = trimmed.split(/[/\\]/);
  return parts[parts.length - 1];
}

export interface Crumb {
  label: string;
  path: string;
}

/** From the top down: the folder's parents up to Home (or the top), then the folder itself. */
export function local_crumbs(folder: string, home: string): Crumb[] {
  const out: Crumb[] = [];
  let current: string | null = folder;
  while (current !== null) {
    if (current === home) {
      out.push({ label: "Home", path: current });
      break;
    }
    out.push({ label: base_name(current) || current, path: current });
    current = local_parent(current);
  }
  return out.reverse();
}

/** The shared folder's crumbs: the root (labelled by the caller), then one per segment. */
export function remote_crumbs(folder: string, rootLabel: string): Crumb[] {
  const out: Crumb[] = [{ label: rootLabel, path: "" }];
  if (folder === "") return out;
  const parts = folder.split("/");
  parts.forEach((part, i) => out.push({ label: part, path: parts.slice(0, i + 1).join("/") }));
  return out;
}

export function byte_size(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KiB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MiB`;
  return `${(n / 1024 ** 3).toFixed(2)} GiB`;
}

export interface PaneEntry {
  name: string;
  dir: boolean;
  size?: number;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** Folders first, then names in natural order (numbers by value, case and accents ignored). */
export function sort_entries<T extends PaneEntry>(entries: readonly T[]): T[] {
  return [...entries].sort((a, b) => (a.dir !== b.dir ? (a.dir ? -1 : 1) : collator.compare(a.name, b.name)));
}
