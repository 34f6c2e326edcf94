import { createHash } from "node:crypto";
import { createReadStream, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { readFile, rename, stat, writeFile, mkdir, access } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { FileStore } from "@tus/file-store";
import { Server as TusServer } from "@tus/server";

export interface CompleteAnswer {
  sha256: string;
  size: number;
  name: string;
}

/** What tests script about the file routes; all of it goes back to null with a reset. */
export interface FileFaults {
  /** Bytes per second for file bodies and upload chunks. */
  rate: number | null;
  /** The Location the next tus creation answers with. */
  badLocation: string | null;
  /** How many ranged GETs send half their body and then cut the connection... */
  cut: number;
  /** ...after this many more have been answered whole. */
  cutAfter: number;
  /** How many of the next PATCH requests are cut before the daemon reads them. */
  cutPatch: number;
}

export class PathError extends Error {}

function no_faults(): FileFaults {
  return { rate: null, badLocation: null, cut: 0, cutAfter: 0, cutPatch: 0 };
}

/**
 * The daemon's shared folder (a temporary folder per run) and its tus collection. Upload data
 * lives in a separate folder until /complete moves it into the shared folder.
 */
export class FileShare {
  root = "";
  uploads = "";
  tus!: TusServer;
  faults = no_faults();
  completed = new Map<string, CompleteAnswer>();
  private digests = new Map<string, string>();

  constructor() {
    this.root = mkdtempSync(join(tmpdir(), "qeld-sim-share-"));
    this.uploads = mkdtempSync(join(tmpdir(), "qeld-sim-uploads-"));
    this.tus = new TusServer({
      path: "/file-uploads",
      datastore: new FileStore({ directory: this.uploads }),
      allowedOrigins: () => true,
      exposedHeaders: ["ETag", "X-Content-SHA256"],
    });
  }

  /** Empties both folders (they stay, with the tus server that writes into one of them). */
  reset(): void {
    for (const dir of [this.root, this.uploads]) {
      for (const name of readdirSync(dir)) rmSync(join(dir, name), { recursive: true, force: true });
    }
    this.faults = no_faults();
    this.completed.clear();
    this.digests.clear();
  }

  close(): void {
    for (const dir of [this.root, this.uploads]) rmSync(dir, { recursive: true, force: true });
  }

  /** A path inside the shared folder from "/"-joined segments; nothing may climb out of it. */
  resolve(rel: string): string {
    if (rel === "") return this.root;
    const parts = rel.split("/");
    for (const p of parts) {
      if (p === "" || p === "." || p === ".." || p.includes("\\") || p.includes("\0")) throw new PathError(`invalid path: ${rel}`);
    }
    return join(this.root, ...parts);
  }

  /** The file's SHA-256, remembered while its inode, size and modification time stay the same. */
  async digest(path: string): Promise<{ sha256: string; size: number; etag: string }> {
    const info = await stat(path, { bigint: true });
    if (!info.isFile()) throw new PathError("not a file");
    const key = `${path}:${info.ino}:${info.size}:${info.mtimeNs}`;
    let sha256 = this.digests.get(key);
    if (!sha256) {
      sha256 = await file_sha256(path);
      this.digests.set(key, sha256);
    }
    return { sha256, size: Number(info.size), etag: `"${sha256.slice(0, 32)}"` };
  }

  /** Moves a finished upload into the shared folder under a name that is free; remembers the answer. */
  async complete(id: string): Promise<CompleteAnswer | "missing" | "unfinished"> {
    const done = this.completed.get(id);
    if (done) return done;
    let upload;
    try {
      upload = await this.tus.datastore.getUpload(id);
    } catch {
      return "missing";
    }
    if (upload.size === undefined || upload.offset !== upload.size) return "unfinished";
    const data = join(this.uploads, id);
    const sha256 = await file_sha256(data);
    const meta = upload.metadata ?? {};
    const wanted = meta.relativePath || meta.filename || id;
    const target = await this.free_name(wanted);
    await mkdir(dirname(this.resolve(target)), { recursive: true });
    await rename(data, this.resolve(target));
    await this.tus.datastore.remove(id).catch(() => {});
    const answer = { sha256, size: upload.size, name: target };
    this.completed.set(id, answer);
    return answer;
  }

  private async free_name(rel: string): Promise<string> {
    this.resolve(rel);
    const slash = rel.lastIndexOf("/");
    const folder = rel.slice(0, slash + 1);
    const name = rel.slice(slash + 1);
    const dot = name.lastIndexOf(".");
    const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
    for (let n = 0; n < 1000; n++) {
      const candidate = folder + (n === 0 ? name : `${stem} (${n})${ext}`);
      try {
        await access(this.resolve(candidate));
      } catch {
        return candidate;
      }
    }
    throw new Error("Too many files with that name");
  }

  /** Writes a file into the shared folder (a test's way to put or change one), atomically. */
  async put(rel: string, data: Buffer): Promise<void> {
    const path = this.resolve(rel);
    await mkdir(dirname(path), { recursive: true });
    const temp = join(this.uploads, `put-${Date.now()}-${Math.random()}`);
    await writeFile(temp, data);
    await rename(temp, path);
  }

  read(rel: string): Promise<Buffer> {
    return readFile(this.resolve(rel));
  }
}

export function file_sha256(path: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const hash = createHash("sha256");
    createReadStream(path, { highWaterMark: 1 << 20 })
      .on("data", (c) => hash.update(c))
      .on("error", reject)
      .on("end", () => resolve(hash.digest("hex")));
  });
}
