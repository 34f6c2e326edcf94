import { createHash } from "node:crypto";
import { appendFile, copyFile, link, open, readdir, rm, stat, unlink, lstat } from "node:fs/promises";
import { basename, join } from "node:path";

// The transfer and local-folder commands as the desktop shell answers them, over real files in a
// staging folder, for tests that run the queue and the dialog outside the shell (Vitest, and page
// tests that hand these to the page). The shipped commands are tested against the real program.

const CHUNK = 4_194_304;

async function sha256_of(path: string): Promise<string> {
  const hash = createHash("sha256");
  const handle = await open(path, "r");
  try {
    const buf = Buffer.alloc(1 << 20);
    for (;;) {
      const { bytesRead } = await handle.read(buf, 0, buf.length, null);
      if (bytesRead === 0) break;
      hash.update(buf.subarray(0, bytesRead));
    }
  } finally {
    await handle.close();
  }
  return hash.digest("hex");
}

function check_id(id: unknown): string {
  if (typeof id !== "string" || !/^[0-9a-fA-F-]{32,36}$/.test(id)) throw new Error("Invalid transfer ID");
  return id;
}

export interface NativeDouble {
  (cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Every command called, in order, with its arguments (data arrays replaced by their length). */
  calls: { cmd: string; args: Record<string, unknown> }[];
}

export function native_double(staging: string, places: { home: string; downloads: string }): NativeDouble {
  const staged = (id: unknown) => join(staging, check_id(id));
  const commands: Record<string, (a: Record<string, any>) => Promise<unknown>> = {
    async transfer_stage({ id, source }) {
      const info = await stat(source);
      if (!info.isFile()) throw new Error("Choose a regular file up to 20 GiB");
      await copyFile(source, staged(id));
      return { name: basename(source), size: info.size, sha256: await sha256_of(staged(id)) };
    },
    async transfer_size({ id }) {
      await appendFile(staged(id), new Uint8Array(0));
      return (await stat(staged(id))).size;
    },
    async transfer_read({ id, offset, length }) {
      if (length > CHUNK) throw new Error("Chunk too large");
      const handle = await open(staged(id), "r");
      try {
        const buf = Buffer.alloc(length);
        const { bytesRead } = await handle.read(buf, 0, length, offset);
        if (bytesRead < length) throw new Error("failed to fill whole buffer");
        return buf.buffer.slice(buf.byteOffset, buf.byteOffset + length);
      } finally {
        await handle.close();
      }
    },
    async transfer_append({ id, offset, data }) {
      const path = staged(id);
      if (data.length > CHUNK) throw new Error("Chunk too large");
      // byte values from the page (a typed array or a plain array), or a Buffer a test decoded
      await appendFile(path, new Uint8Array(0));
      if ((await stat(path)).size !== offset) throw new Error("Local download offset changed");
      await appendFile(path, Buffer.isBuffer(data) ? data : Uint8Array.from(data));
      return null;
    },
    async transfer_digest({ id }) {
      return sha256_of(staged(id));
    },
    async transfer_discard({ id }) {
      await rm(staged(id), { force: true });
      return null;
    },
    async transfer_list() {
      const ids = [];
      for (const entry of await readdir(staging, { withFileTypes: true })) {
        if (entry.isFile() && /^[0-9a-fA-F-]{32,36}$/.test(entry.name)) ids.push(entry.name);
      }
      return ids.sort();
    },
    async transfer_place({ id, dir, name }) {
      if (name === "" || name === "." || name === ".." || /[/\\:]/.test(name)) throw new Error("Invalid file name");
      const dot = name.lastIndexOf(".");
      const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
      for (let n = 0; n < 1000; n++) {
        const target = join(dir, n === 0 ? name : `${stem} (${n})${ext}`);
        try {
          await link(staged(id), target);
        } catch (error) {
          if ((error as NodeJS.ErrnoException).code === "EEXIST") continue;
          throw error;
        }
        await unlink(staged(id));
        return target;
      }
      throw new Error("Too many files with that name");
    },
    async local_places() {
      return places;
    },
    async local_list({ path }) {
      const out = [];
      for (const name of await readdir(path)) {
        if (name.startsWith(".")) continue;
        const info = await stat(join(path, name)).catch(() => null);
        if (info) out.push({ name, size: info.size, dir: info.isDirectory() });
      }
      return out;
    },
    async local_walk({ path }) {
      const root = basename(path);
      const folders = [root];
      const files: { path: string; rel: string; size: number }[] = [];
      const stack: [string, string][] = [[path, root]];
      while (stack.length > 0) {
        const [dir, rel] = stack.pop()!;
        for (const name of await readdir(dir)) {
          if (name.startsWith(".")) continue;
          const info = await lstat(join(dir, name));
          if (info.isSymbolicLink()) continue;
          if (info.isDirectory()) {
            folders.push(`${rel}/${name}`);
            stack.push([join(dir, name), `${rel}/${name}`]);
          } else files.push({ path: join(dir, name), rel: `${rel}/${name}`, size: info.size });
        }
      }
      return { files, folders };
    },
    async local_reveal() {
      return null;
    },
  };
  const calls: NativeDouble["calls"] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args: Array.isArray(args.data) ? { ...args, data: args.data.length } : args });
    const command = commands[cmd];
    if (!command) throw new Error(`unknown command ${cmd}`);
    return command(args);
  }) as NativeDouble;
  invoke.calls = calls;
  return invoke;
}

